// The server benchmark: `veltran serve` beside `veltran transcribe` on the same 10-second recording, in
// the same run, pinned to the same cores. Prints audio seconds per wall second of the CLI (files one
// after another in one process, the model's load left out) and of the server with 1, 2 and 4 clients
// at once (for one worker and for two), the per-request overhead of a 10-second file (the client's wall
// time beyond the server's own transcription time, from its Server-Timing header), and the time to the
// first streamed segment of a one-minute recording (three windows); then the ratios against the goals.
// Both run with as many OpenMP and OpenBLAS threads as cores are given.
// Usage: node bench/server_bench.mjs [--cpus 13,14] [--model-path DIR] [--requests 24] [--veltran PATH]
import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const option = (name, fallback) => {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 ? process.argv[at + 1] : fallback;
};
const cpus = option('cpus', '13,14');
const veltran = option('veltran', join(root, 'build/cli/veltran'));
const model = option('model-path', join(root, 'build/share/veltran/models/demo-en'));
const requests = Number(option('requests', '24'));
const audioSeconds = 10;
const threads = String(cpus.split(',').length);
const env = { ...process.env, OMP_NUM_THREADS: threads, OPENBLAS_NUM_THREADS: threads };

const work = mkdtempSync(join(tmpdir(), 'veltran-server-bench-'));
const recording = join(work, 'ten-seconds.wav');
const sox = spawnSync('sox', [join(root, 'samples/sample-en.flac'), '-r', '16000', '-c', '1', recording, 'trim', '0',
                              String(audioSeconds)]);
if (sox.status !== 0) throw new Error('sox failed to cut the sample');
const bytes = readFileSync(recording);
const minute = join(work, 'one-minute.wav');
spawnSync('sox', [join(root, 'samples/sample-en.flac'), '-r', '16000', '-c', '1', minute, 'repeat', '4', 'trim', '0', '60']);
const minuteBytes = readFileSync(minute);
// Copies under their own names: the CLI transcribes a path named twice only once.
const copies = Array.from({ length: requests }, (_, i) => {
  const copy = join(work, `ten-seconds-${i}.wav`);
  copyFileSync(recording, copy);
  return copy;
});
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const now = () => performance.now() / 1000;

// Seconds of the whole run: `veltran transcribe` of `count` copies of the recording.
function cliSeconds(count) {
  const start = now();
  const run = spawnSync('taskset', ['-c', cpus, veltran, 'transcribe', '--model-path', model,
                                    ...copies.slice(0, count)], { encoding: 'utf8', env });
  if (run.status !== 0) throw new Error(`veltran transcribe failed: ${run.stderr}`);
  return now() - start;
}

async function startServer(workers) {
  const child = spawn('taskset', ['-c', cpus, veltran, 'serve', '--port', '0', '--model-path', model, '--workers',
                                  String(workers), '--max-queue', '64'], { stdio: ['ignore', 'ignore', 'pipe'], env });
  let log = '';
  const url = await new Promise((resolve, reject) => {
    child.stderr.on('data', (chunk) => {
      log += chunk;
      const found = /listening on (http:\/\/127\.0\.0\.1:\d+)\/v1/.exec(log);
      if (found) resolve(found[1]);
    });
    child.once('exit', (code) => reject(new Error(`veltran serve exited with ${code}: ${log}`)));
  });
  return { url, stop: () => new Promise((done) => { child.once('exit', done); child.kill('SIGTERM'); }) };
}

function form(fields = {}, audio = bytes) {
  const body = new FormData();
  body.append('file', new Blob([audio], { type: 'audio/wav' }), 'recording.wav');
  body.append('model', 'whisper-1');
  for (const [name, value] of Object.entries(fields)) body.append(name, value);
  return body;
}

// One request; answers the client's wall seconds and the server's transcription seconds.
async function transcribe(url) {
  const start = now();
  const answer = await fetch(`${url}/v1/audio/transcriptions`, { method: 'POST', body: form() });
  await answer.text();
  if (answer.status !== 200) throw new Error(`status ${answer.status}`);
  const wall = now() - start;
  const timing = /transcribe;dur=([0-9.]+)/.exec(answer.headers.get('server-timing') ?? '');
  return { wall, server: Number(timing[1]) / 1000 };
}

// Audio seconds per wall second with `clients` clients sending `requests` requests between them.
async function throughput(url, clients) {
  let left = requests;
  const start = now();
  await Promise.all(Array.from({ length: clients }, async () => {
    while (left-- > 0) await transcribe(url);
  }));
  return (requests * audioSeconds) / (now() - start);
}

// Seconds to the first streamed delta of the one-minute recording, and to the end of the stream.
async function streamed(url) {
  const start = now();
  const answer = await fetch(`${url}/v1/audio/transcriptions`,
                             { method: 'POST', body: form({ stream: 'true' }, minuteBytes) });
  const decoder = new TextDecoder();
  let first;
  for await (const chunk of answer.body)
    if (first === undefined && decoder.decode(chunk, { stream: true }).includes('transcript.text.delta')) first = now() - start;
  return { first, total: now() - start };
}

const cliWhole = cliSeconds(requests);
const cliOne = cliSeconds(1);
// The peer at its strongest: one process, the model loaded once, its load time left out.
const cliRate = ((requests - 1) * audioSeconds) / (cliWhole - cliOne);
console.log(`veltran transcribe, ${requests} files in one run: ${cliWhole.toFixed(2)} s; ` +
            `one file ${cliOne.toFixed(2)} s; ${cliRate.toFixed(2)} audio s per s without the model load`);

const rates = {};
let overhead, firstSegment;
for (const workers of [1, 2]) {
  const server = await startServer(workers);
  await transcribe(server.url);  // warm
  for (const clients of [1, 2, 4]) {
    rates[`${workers}/${clients}`] = await throughput(server.url, clients);
    console.log(`veltran serve --workers ${workers}, ${clients} client(s): ` +
                `${rates[`${workers}/${clients}`].toFixed(2)} audio s per s`);
  }
  if (workers === 1) {
    const single = [];
    for (let i = 0; i < 5; ++i) single.push(await transcribe(server.url));
    overhead = median(single.map((r) => (r.wall - r.server) / r.server));
    const streams = [];
    for (let i = 0; i < 5; ++i) streams.push(await streamed(server.url));
    firstSegment = { first: median(streams.map((s) => s.first)), total: median(streams.map((s) => s.total)) };
    console.log(`one client, 10-second file: client ${median(single.map((r) => r.wall)).toFixed(3)} s, server ` +
                `${median(single.map((r) => r.server)).toFixed(3)} s; one-minute stream: first segment after ` +
                `${firstSegment.first.toFixed(3)} s of ${firstSegment.total.toFixed(3)} s`);
  }
  await server.stop();
}

const ratio = rates['1/4'] / cliRate;
console.log('\n| figure | value | goal |\n|---|---|---|');
console.log(`| server (1 worker), 4 clients ÷ CLI | ${ratio.toFixed(2)} | ≥ 0.9 |`);
console.log(`| server (2 workers), 4 clients ÷ CLI | ${(rates['2/4'] / cliRate).toFixed(2)} | |`);
console.log(`| per-request overhead, 10-second file | ${(overhead * 100).toFixed(1)} % | < 5 % |`);
console.log(`| first streamed segment ÷ whole stream, one minute | ${(firstSegment.first / firstSegment.total).toFixed(2)} | |`);
rmSync(work, { recursive: true, force: true });
