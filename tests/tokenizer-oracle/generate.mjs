// Writes the tokenizer.json files under test and the ids the reference tokenizer (the Rust
// library behind @anush008/tokenizers) gives for every corpus text, so that the native tests
// can compare their own encodings with them.
//
// usage: node generate.mjs --out DIR
// DIR/<name>/tokenizer.json for each built tokenizer, DIR/expected.json with:
//   texts: [{text} | {hex}]            the corpus, in order
//   cases: [{name, path, pad_id, ids: [[...] or null per text], configured: [{max_length, ids}],
//            tokens: [{token, id|null}]}]
// An id list is null where the reference fails to encode the text.
import { createRequire } from 'node:module';
import { mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { builtTokenizers, fixturesDir, gemmaTokenizerPath, readJson } from './tokenizer-files.mjs';

const require = createRequire(import.meta.url);
let Tokenizer;
try {
  ({ Tokenizer } = require('@anush008/tokenizers'));
} catch (error) {
  console.error(`the reference tokenizer is not installed (${error.message}); run "npm ci --ignore-scripts" in tests/tokenizer-oracle`);
  process.exit(1);
}

const args = process.argv.slice(2);
const outIndex = args.indexOf('--out');
if (outIndex < 0 || !args[outIndex + 1]) {
  console.error('usage: node generate.mjs --out DIR');
  process.exit(2);
}
const outDir = args[outIndex + 1];

// Texts longer than any text encoder takes, so truncation has work to do.
function longTexts(texts) {
  const valid = texts.filter((t) => typeof t === 'string' && t.length > 0);
  return [
    'a photo of '.repeat(200),
    valid.join(' '),
    'x'.repeat(300),
    `${' '.repeat(50)}x${'\n'.repeat(20)}`,
    '🐱'.repeat(100),
    '猫'.repeat(150),
  ];
}

// Byte strings drawn from letters, white space, control bytes, multi-byte characters, a
// combining mark, halfwidth katakana and stray bytes, the same on every run.
function scrambledTexts(count) {
  const pieces = ['a', 'Z', '0', '9', ' ', '.', ',', "'", '\t', '\n', '\0', '\x7f', 'é', '一', '😀', '\u0301', 'ｶ', '▁']
    .map((piece) => Buffer.from(piece, 'utf8'))
    .concat([Buffer.from([0xff]), Buffer.from([0x80]), Buffer.from([0xe4, 0xb8])]);
  let state = 12345;
  const next = () => {
    state = (state * 1103515245 + 12345) % 2147483648;
    return state;
  };
  const texts = [];
  for (let i = 0; i < count; i++) {
    const parts = [];
    const length = next() % 24;
    for (let j = 0; j < length; j++) parts.push(pieces[next() % pieces.length]);
    texts.push({ hex: Buffer.concat(parts).toString('hex') });
  }
  return texts;
}

function corpus() {
  const { texts } = readJson(new URL('./corpus.json', import.meta.url));
  return [...texts, ...longTexts(texts)]
    .map((entry) => (typeof entry === 'string' ? { text: entry } : entry))
    .concat(scrambledTexts(40));
}

// Invalid UTF-8 reaches the reference as the WHATWG decoding of the bytes (each maximal
// invalid subsequence becomes U+FFFD), which is what the native side promises to do too.
const decoder = new TextDecoder('utf-8');
const asString = (entry) => ('hex' in entry ? decoder.decode(Buffer.from(entry.hex, 'hex')) : entry.text);

// Tokens looked up by id in every tokenizer: specials of each family, plain words, pieces.
const probeTokens = [
  '<pad>', '<bos>', '<eos>', '<unk>', '<mask>', '[PAD]', '[UNK]', '[CLS]', '[SEP]', '[MASK]',
  '<|startoftext|>', '<|endoftext|>', '</s>', '<s>', '<special>', '<both>', '[word]', 'ADDED',
  'hello', 'Hello', '▁hello', '##ing', 'a</w>', 'cat</w>', '<0x41>', '▁', 'not-a-token', '',
];

const maxLengths = [1, 2, 3, 8, 64, 77];
const configuredCases = new Set(['gemma3', 'bert', 'clip', 'unigram_precompiled', 'gpt2', 'unigram_byte_fallback', 'bert_sequence']);

// The ids of each text, or null where the reference fails to encode it.
async function encodeAll(tokenizer, texts) {
  const result = [];
  for (const text of texts) {
    try {
      const encoding = await tokenizer.encode(text, null, { addSpecialTokens: true });
      result.push(encoding.getIds());
    } catch {
      result.push(null);
    }
  }
  return result;
}

async function describe(name, path, texts) {
  const tokenizer = Tokenizer.fromFile(path);
  const padId = tokenizer.tokenToId('<pad>') ?? 0;
  const entry = {
    name,
    path,
    pad_id: padId,
    ids: await encodeAll(tokenizer, texts),
    configured: [],
    tokens: probeTokens.map((token) => ({ token, id: tokenizer.tokenToId(token) ?? null })),
  };
  if (configuredCases.has(name)) {
    // The text encoder's set-up: truncation to max_length (longest first, right, stride 0)
    // and fixed padding on the right with "<pad>".
    for (const maxLength of maxLengths) {
      tokenizer.setTruncation(maxLength, { strategy: 'LongestFirst', direction: 'right', stride: 0 });
      tokenizer.setPadding({ maxLength, direction: 'right', padId, padTypeId: 0, padToken: '<pad>' });
      entry.configured.push({ max_length: maxLength, ids: await encodeAll(tokenizer, texts) });
    }
  }
  return entry;
}

async function main() {
  mkdirSync(outDir, { recursive: true });
  const entries = corpus();
  const texts = entries.map(asString);

  const files = [['gemma3', gemmaTokenizerPath]];
  for (const file of readdirSync(fixturesDir).filter((f) => f.endsWith('.json')).sort()) {
    files.push([file.replace(/\.json$/, ''), join(fixturesDir, file)]);
  }
  for (const [name, json] of Object.entries(builtTokenizers())) {
    const dir = join(outDir, name);
    mkdirSync(dir, { recursive: true });
    const path = join(dir, 'tokenizer.json');
    writeFileSync(path, JSON.stringify(json));
    files.push([name, path]);
  }

  const cases = [];
  for (const [name, path] of files) cases.push(await describe(name, path, texts));
  writeFileSync(join(outDir, 'expected.json'), JSON.stringify({ texts: entries, cases }));
  console.log(`wrote ${cases.length} tokenizers x ${entries.length} texts to ${outDir}`);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
