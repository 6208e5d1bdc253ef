// A bounded load on loopback: 8 clients of the official OpenAI client send 20 short recordings each, at
// once, to a server with one worker and a queue of 4. Every request is answered 200 or 429 (none lost,
// nothing else), the server's resident memory stays bounded, and the throughput is printed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createReadStream } from 'node:fs';
import OpenAI, { RateLimitError } from 'openai';
import { makeFixture, residentKilobytes, startServer } from './server-fixture.mjs';

const clients = 8;
const requestsPerClient = 20;
const timeLimitMs = 120_000;
// Memory beyond the first round's that the load may leave resident: room for the allocator's own
// caching, far below what 160 uploads would hold if any were kept.
const residentGrowthLimitKb = 64 * 1024;

test('every request of a bounded load is answered 200 or 429', { timeout: timeLimitMs + 60_000 }, async () => {
  const fixture = makeFixture({ 'short.wav': 'One two three.' });
  const server = await startServer(fixture, ['--workers', '1', '--max-queue', '4']);
  const client = new OpenAI({ baseURL: server.baseURL, apiKey: 'local', maxRetries: 0 });
  const deadline = Date.now() + timeLimitMs;
  const counts = { 200: 0, 429: 0, other: [] };

  async function runClient(requests) {
    for (let i = 0; i < requests && Date.now() < deadline; ++i) {
      try {
        await client.audio.transcriptions.create({ file: createReadStream(fixture.path('short.wav')), model: 'whisper-1' });
        ++counts[200];
      } catch (error) {
        if (error instanceof RateLimitError) ++counts[429];
        else counts.other.push(String(error));
      }
    }
  }

  try {
    await Promise.all(Array.from({ length: clients }, () => runClient(1)));  // the first round warms the server
    const residentBefore = residentKilobytes(server.process.pid);
    counts[200] = counts[429] = 0;
    const start = performance.now();
    await Promise.all(Array.from({ length: clients }, () => runClient(requestsPerClient)));
    const seconds = (performance.now() - start) / 1000;
    const residentAfter = residentKilobytes(server.process.pid);

    console.log(`load: ${clients} clients x ${requestsPerClient} requests in ${seconds.toFixed(1)} s: ` +
                `${counts[200]} answered 200 (${(counts[200] / seconds).toFixed(1)} per second), ` +
                `${counts[429]} answered 429; resident memory ${residentBefore} kB before, ${residentAfter} kB after`);
    assert.deepEqual(counts.other, []);
    assert.equal(counts[200] + counts[429], clients * requestsPerClient, 'every request was answered in time');
    assert.ok(counts[200] > 0);
    assert.ok(residentAfter - residentBefore < residentGrowthLimitKb,
              `resident memory grew from ${residentBefore} kB to ${residentAfter} kB`);
  } finally {
    assert.equal(await server.stop(), 0, server.log());
    fixture.remove();
  }
});
