// The page's copy of the core's built-in model catalogue: shown until the first state answer
// replaces it.

import type { ModelProfile, RuntimeProvider, ScenarioRoute } from '../api/types';

function profile(
  id: string,
  providerType: string,
  modelName: string,
  modelVersion: string,
  displayName: string,
  role: string,
  modalities: string[],
  embeddingDim: number | null,
  licenseSummary: string,
  status: string,
): ModelProfile {
  return {
    id,
    providerType,
    modelName,
    modelVersion,
    displayName,
    role,
    modalities,
    enabledByDefault: id === 'siglip2_base',
    embeddingDim,
    licenseSummary,
    status,
  };
}

export function builtInModelProfiles(): ModelProfile[] {
  const textImage = () => ['text', 'image'];
  return [
    profile('siglip2_base', 'local_onnx', 'google/siglip2-base-patch16-224', 'base-patch16-224',
      'Default Quality', 'MVP default text and image search', textImage(), 768, 'Apache-2.0', 'active'),
    profile('nomic_v15', 'local_onnx',
      'nomic-ai/nomic-embed-vision-v1.5 + nomic-ai/nomic-embed-text-v1.5', 'v1.5',
      'Fast Mode', 'Lower resource indexing fallback', textImage(), 768, 'Apache-2.0', 'available'),
    profile('chinese_clip_vit_b16', 'local_onnx', 'OFA-Sys/chinese-clip-vit-base-patch16',
      'vit-base-patch16', 'Chinese Enhancement', 'Optional Chinese query enhancement', textImage(),
      512, 'MIT-style project license, re-check before distribution', 'available'),
    profile('bge_vl_base', 'local_onnx_or_local_torch_spike', 'BAAI/BGE-VL-base', 'base',
      'Advanced Composed Retrieval', 'Image plus text composed search',
      ['text', 'image', 'image_text'], null, 'MIT', 'research'),
    profile('marqo_ecommerce_b', 'local_onnx', 'Marqo/marqo-ecommerce-embeddings-B', 'B',
      'Product Research', 'Disabled product-search research profile', textImage(), 768,
      'Apache-2.0', 'disabled'),
    profile('openclip_baseline', 'local_onnx', 'OpenCLIP ViT-B-32-quickgelu/openai',
      'vit-b-32-quickgelu', 'OpenCLIP Baseline', 'Baseline and fallback research profile',
      textImage(), 512, 'Checkpoint-specific; verify before packaging', 'disabled'),
    profile('qa_clip_vit_b16', 'local_onnx', 'TencentARC/QA-CLIP-ViT-B-16', 'vit-b-16',
      'QA-CLIP Reference', 'Chinese reference profile', textImage(), 512, 'Apache-2.0', 'disabled'),
  ];
}

export function builtInScenarioRoutes(): ScenarioRoute[] {
  const route = (
    scenario: string,
    label: string,
    primaryProfile: string,
    fallbackProfile: string | null,
    enabled: boolean,
  ): ScenarioRoute => ({ scenario, label, primaryProfile, fallbackProfile, enabled });
  return [
    route('default_text_search', 'Default text search', 'siglip2_base', 'nomic_v15', true),
    route('default_image_search', 'Default image search', 'siglip2_base', 'nomic_v15', true),
    route('fast_indexing', 'Fast indexing', 'nomic_v15', 'openclip_baseline', false),
    route('product_search', 'Product search', 'siglip2_base', 'nomic_v15', true),
    route('chinese_enhancement', 'Chinese enhancement', 'siglip2_base', 'chinese_clip_vit_b16', false),
    route('composed_retrieval', 'Composed retrieval', 'bge_vl_base', null, false),
    route('cloud_rerank', 'Cloud rerank', 'off_by_default', 'jina_cohere_voyage_vertex_after_opt_in', false),
  ];
}

export function builtInRuntimeProviders(): RuntimeProvider[] {
  return [
    { id: 'cpu', label: 'CPU', available: true },
    { id: 'directml', label: 'DirectML', available: false },
    { id: 'cuda', label: 'CUDA', available: false },
    { id: 'coreml', label: 'CoreML', available: false },
  ];
}
