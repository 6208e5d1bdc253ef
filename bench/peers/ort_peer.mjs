// ONNX Runtime (CPU) peer: times the encoder and decoder-step graphs that torch_peer.py exported, with the
// inputs its shapes.json names, on a fixed number of intra-op threads, with every graph optimisation on
// (level 'all': node fusions such as LayerNormalization with its residual add, Gelu with its bias, MatMul
// with its add). The optimised graphs are written beside the originals (<name>.optimized.onnx) so that
// compare.py can list the fused operators ONNX Runtime ran. Prints the minimum and median seconds as JSON.
// Usage: node ort_peer.mjs MODELDIR [--threads N]   (onnxruntime-node resolved through NODE_PATH)
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';

const require = createRequire(import.meta.url);
const ort = require('onnxruntime-node');

const folder = process.argv[2];
const threadsAt = process.argv.indexOf('--threads');
const threads = threadsAt > 0 ? Number(process.argv[threadsAt + 1]) : 2;

function makeTensor([type, dims, value]) {
  const count = dims.reduce((a, b) => a * b, 1);
  if (type === 'int64') return new ort.Tensor('int64', BigInt64Array.from({ length: count }, () => BigInt(value)), dims);
  return new ort.Tensor('float32', Float32Array.from({ length: count }, () => Math.random() - 0.5), dims);
}

// Minimum and median seconds of `repeats` timed runs after one untimed run.
async function seconds(session, feeds, repeats) {
  await session.run(feeds);
  const times = [];
  for (let i = 0; i < repeats; ++i) {
    const start = process.hrtime.bigint();
    await session.run(feeds);
    times.push(Number(process.hrtime.bigint() - start) / 1e9);
  }
  times.sort((a, b) => a - b);
  return { min: times[0], median: times[Math.floor(times.length / 2)], runs: repeats };
}

function feedsFor(session, shapes) {
  return Object.fromEntries(session.inputNames.map((name) => [name, makeTensor(shapes[name])]));
}

const options = {
  intraOpNumThreads: threads, interOpNumThreads: 1, executionMode: 'sequential', graphOptimizationLevel: 'all',
  enableCpuMemArena: true, enableMemPattern: true, logSeverityLevel: 3,
};
const configuration = `onnxruntime-node ${ort.env.versions?.common ?? ''}, graph optimisation 'all', ` +
  `${threads} intra-op threads, sequential`.trim();
async function open(name) {
  const optimizedModelFilePath = path.join(folder, `${name}.optimized.onnx`);
  return ort.InferenceSession.create(path.join(folder, `${name}.onnx`), { ...options, optimizedModelFilePath });
}
const shapes = JSON.parse(fs.readFileSync(path.join(folder, 'shapes.json'), 'utf8'));
const encoder = await open('encoder');
const step = await open('decoder_step');
const results = {
  encoder: { ...(await seconds(encoder, feedsFor(encoder, shapes), 7)), configuration },
  decoder_step: { ...(await seconds(step, feedsFor(step, shapes), 50)), configuration },
  threads,
};
console.log(JSON.stringify(results));
