// What the server's Node.js tests share: a micro test model with the Whisper tokenizer, spoken
// recordings, `veltran serve` on a free loopback port, and `veltran transcribe` for the texts the server
// must equal. VELTRAN_BINARY names the veltran program, VELTRAN_SOURCE_DIR the source tree.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const veltran = process.env.VELTRAN_BINARY;
const sourceDir = process.env.VELTRAN_SOURCE_DIR;

// Decoding options that keep a random-weight model's first decoding as it is, so that it writes text.
export const keepFirstDecoding = [
  '--fallback-count', '0', '--first-token-logprob-threshold', 'none', '--logprob-threshold', 'none',
  '--compression-ratio-threshold', 'none', '--no-speech-threshold', 'none', '--sample-length', '24'];

function run(program, args, options = {}) {
  const result = spawnSync(program, args, { encoding: 'utf8', ...options });
  if (result.status !== 0) throw new Error(`${program} ${args.join(' ')} failed: ${result.stderr}`);
  return result.stdout;
}

// A folder with model/ (micro, multilingual) and the recordings `texts` names ({name: spoken text}).
export function makeFixture(texts) {
  const folder = mkdtempSync(join(tmpdir(), 'veltran-node-'));
  run('node', [join(sourceDir, 'tools/make-tokenizer-json.mjs'), join(folder, 'tokenizer.json')]);
  run(veltran, ['make-test-model', join(folder, 'model'), '--size', 'micro', '--tokenizer',
                join(folder, 'tokenizer.json')]);
  for (const [name, text] of Object.entries(texts)) {
    run('espeak-ng', ['-w', join(folder, `${name}.espeak.wav`), text]);
    run('sox', [join(folder, `${name}.espeak.wav`), '-r', '16000', '-c', '1', join(folder, name)]);
  }
  return { folder, path: (name) => join(folder, name), remove: () => rmSync(folder, { recursive: true, force: true }) };
}

// veltran transcribe's standard output for the file with the model and options.
export function transcribe(fixture, file, args) {
  return run(veltran, ['transcribe', '--model-path', fixture.path('model'), ...keepFirstDecoding, file, ...args]);
}

// veltran serve --port 0 on the fixture's model; resolves once it listens, with its address and process.
export function startServer(fixture, args = [], env = {}) {
  const child = spawn(veltran, ['serve', '--port', '0', '--model-path', fixture.path('model'), ...keepFirstDecoding,
                                ...args], { env: { ...process.env, ...env }, stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  return new Promise((resolve, reject) => {
    child.stderr.on('data', (chunk) => {
      log += chunk;
      const listening = /listening on (http:\/\/127\.0\.0\.1:\d+\/v1)/.exec(log);
      if (listening) resolve({
        baseURL: listening[1], process: child, log: () => log,
        // Stops it with SIGTERM; resolves with the exit status.
        stop: () => new Promise((done) => { child.once('exit', (code) => done(code)); child.kill('SIGTERM'); }),
      });
    });
    child.once('exit', (code) => reject(new Error(`veltran serve exited with ${code}: ${log}`)));
  });
}

// Resident memory of a process, in kB.
export function residentKilobytes(pid) {
  return Number(/VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
}
