// ONNX Runtime (CPU) peer: times the encoder and decoder-step graphs that torch_peer.py exported, with the
// inputs its shapes.json names, on a fixed number of intra-op threads. Prints the median seconds as JSON.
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

async function medianSeconds(session, feeds, repeats) {
  await session.run(feeds);
  const times = [];
  for (let i = 0; i < repeats; ++i) {
    const start = process.hrtime.bigint();
    await session.run(feeds);
    times.push(Number(process.hrtime.bigint() - start) / 1e9);
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
}

function feedsFor(session, shapes) {
  return Object.fromEntries(session.inputNames.map((name) => [name, makeTensor(shapes[name])]));
}

const options = { intraOpNumThreads: threads, interOpNumThreads: 1, executionMode: 'sequential', graphOptimizationLevel: 'all' };
const shapes = JSON.parse(fs.readFileSync(path.join(folder, 'shapes.json'), 'utf8'));
const encoder = await ort.InferenceSession.create(path.join(folder, 'encoder.onnx'), options);
const step = await ort.InferenceSession.create(path.join(folder, 'decoder_step.onnx'), options);
const results = {
  encoder: await medianSeconds(encoder, feedsFor(encoder, shapes), 5),
  decoder_step: await medianSeconds(step, feedsFor(step, shapes), 50),
  threads,
};
console.log(JSON.stringify(results));
