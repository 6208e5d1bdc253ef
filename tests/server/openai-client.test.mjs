// The official OpenAI client (npm "openai", pinned in package.json) against the real server, as a user
// points it there with baseURL: transcriptions in json, verbose_json with word timestamps, srt and
// streamed, translations, and the API key. Texts equal `veltran transcribe`'s for the same file and options.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createReadStream } from 'node:fs';
import OpenAI, { AuthenticationError } from 'openai';
import { makeFixture, startServer, transcribe } from './server-fixture.mjs';

const recording = 'hello.wav';
let fixture, server, keyed, client;
// veltran transcribe's outputs, made before any request: a run blocks this process's event loop, and a
// kept-alive connection the server closed meanwhile would be reused before the client could notice.
const expected = {};

before(async () => {
  fixture = makeFixture({ [recording]: 'Hello there, this is a test of the official client.' });
  const cli = (args) => transcribe(fixture, fixture.path(recording), args);
  expected.text = cli(['--format', 'txt']).trimEnd();
  expected.translation = cli(['--format', 'txt', '--task', 'translate']).trimEnd();
  expected.srt = cli(['--format', 'srt']);
  expected.json = JSON.parse(cli(['--format', 'json', '--word-timestamps']));
  server = await startServer(fixture);
  keyed = await startServer(fixture, [], { VELTRAN_API_KEY: 'sk-local-test' });
  client = new OpenAI({ baseURL: server.baseURL, apiKey: 'any key: the server has none', maxRetries: 0 });
});

after(async () => {
  assert.equal(await server.stop(), 0);
  assert.equal(await keyed.stop(), 0);
  fixture.remove();
});

const audio = () => createReadStream(fixture.path(recording));

describe('audio.transcriptions.create', () => {
  test('json', async () => {
    const transcription = await client.audio.transcriptions.create({ file: audio(), model: 'whisper-1' });
    assert.equal(transcription.text, expected.text);
    assert.ok(transcription.text.length > 0);
  });

  test('verbose_json with word timestamps', async () => {
    const verbose = await client.audio.transcriptions.create({
      file: audio(), model: 'model', response_format: 'verbose_json', timestamp_granularities: ['word', 'segment'],
    });
    assert.equal(verbose.text, expected.json.text.trimStart());
    assert.equal(verbose.language, 'english');
    assert.ok(Math.abs(verbose.duration - 2.5) < 1, `duration ${verbose.duration}`);
    const words = expected.json.segments.flatMap((segment) => segment.words ?? []);
    assert.ok(words.length > 0);
    assert.deepEqual(verbose.words, words.map((w) => ({ word: w.word.trimStart(), start: w.start, end: w.end })));
    assert.ok(verbose.segments.length > 0);
    for (const segment of verbose.segments)
      for (const key of ['id', 'seek', 'start', 'end', 'text', 'tokens', 'temperature', 'avg_logprob',
                         'compression_ratio', 'no_speech_prob'])
        assert.ok(key in segment, `segment has ${key}`);
  });

  test('srt', async () => {
    const subtitles = await client.audio.transcriptions.create({ file: audio(), model: 'model', response_format: 'srt' });
    assert.equal(subtitles, expected.srt);
  });

  test('streamed', async () => {
    const stream = await client.audio.transcriptions.create({ file: audio(), model: 'model', stream: true });
    let deltas = '';
    let done;
    for await (const event of stream) {
      if (event.type === 'transcript.text.delta') {
        assert.equal(done, undefined, 'no delta after the done event');
        deltas += event.delta;
      } else {
        assert.equal(event.type, 'transcript.text.done');
        done = event.text;
      }
    }
    assert.equal(done, expected.text);
    assert.equal(deltas, done);
  });
});

test('audio.translations.create', async () => {
  const translation = await client.audio.translations.create({ file: audio(), model: 'model' });
  assert.equal(translation.text, expected.translation);
});

test('models.list names the loaded model', async () => {
  const ids = [];
  for await (const model of client.models.list()) ids.push(model.id);
  assert.equal(ids[0], 'model');
  assert.ok(ids.includes('large-v3-turbo'));
});

test('the API key', async () => {
  const right = new OpenAI({ baseURL: keyed.baseURL, apiKey: 'sk-local-test', maxRetries: 0 });
  assert.equal((await right.audio.transcriptions.create({ file: audio(), model: 'whisper-1' })).text, expected.text);
  const wrong = new OpenAI({ baseURL: keyed.baseURL, apiKey: 'sk-local-tess', maxRetries: 0 });
  await assert.rejects(wrong.audio.transcriptions.create({ file: audio(), model: 'whisper-1' }),
                       (error) => error instanceof AuthenticationError && error.code === 'invalid_api_key');
  assert.ok(!keyed.log().includes('sk-local-test'));
});
