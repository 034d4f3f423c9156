// The tokenizer.json files built from the npm vocabularies must be the real BERT and CLIP
// tokenizers: the reference library encodes known sentences to the ids the original models use.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { bertTokenizer, clipTokenizer, gemmaTokenizerPath } from './tokenizer-files.mjs';

const require = createRequire(import.meta.url);
const { Tokenizer } = require('@anush008/tokenizers');

async function idsOf(tokenizerJson, text) {
  const dir = mkdtempSync(join(tmpdir(), 'quistal-oracle-'));
  try {
    const path = join(dir, 'tokenizer.json');
    writeFileSync(path, JSON.stringify(tokenizerJson));
    const encoding = await Tokenizer.fromFile(path).encode(text, null, { addSpecialTokens: true });
    return encoding.getIds();
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

test('the BERT file encodes as bert-base-uncased', async () => {
  assert.deepEqual(await idsOf(bertTokenizer(), 'i like strawberries'), [101, 1045, 2066, 13137, 20968, 102]);
});

test('the CLIP file encodes as openai CLIP', async () => {
  assert.deepEqual(await idsOf(clipTokenizer(), 'a photo of a cat'), [49406, 320, 1125, 539, 320, 2368, 49407]);
});

test('the Gemma file starts every text with <bos>', async () => {
  const tokenizer = Tokenizer.fromFile(gemmaTokenizerPath);
  const encoding = await tokenizer.encode('Hello world', null, { addSpecialTokens: true });
  assert.deepEqual(encoding.getIds(), [2, 9259, 1902]);
});
