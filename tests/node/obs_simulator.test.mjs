// The simulated OBS as a real client sees it: obs-websocket-js (version 5,
// its JSON build) identifies with the password, calls the requests the
// monitor relies on and reads the meter events; a wrong or missing password
// fails the way that library reports an authentication failure.
//
// The simulator runs in its own process (TVM_OBS_SIM_RUNNER, built by CMake),
// started here on a free loopback port.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import OBSWebSocket, { OBSWebSocketError } from 'obs-websocket-js/json';

const PASSWORD = 'senha do teste';
let runner;
let url;

before(async () => {
  const path = process.env.TVM_OBS_SIM_RUNNER;
  assert.ok(path, 'TVM_OBS_SIM_RUNNER must name the simulator runner');
  runner = spawn(path, [PASSWORD], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = createInterface({ input: runner.stdout });
  const [first] = await Promise.race([
    once(lines, 'line'),
    once(runner, 'exit').then(([code]) => {
      throw new Error(`the runner ended before giving its port (code ${code})`);
    }),
  ]);
  const port = Number(first);
  assert.ok(Number.isInteger(port) && port > 0, `port line: ${first}`);
  url = `ws://127.0.0.1:${port}`;
});

after(async () => {
  if (!runner || runner.exitCode !== null) return;
  const exited = once(runner, 'exit');
  runner.kill('SIGTERM');
  const [code, signal] = await exited;
  // An orderly end: the sanitizers' exit checks found nothing.
  assert.equal(signal, null);
  assert.equal(code, 0);
});

// The picture's frame header (SOF0: baseline) walked to from the start.
function jpegFrame(bytes) {
  let at = 2;
  while (at + 4 <= bytes.length && bytes[at] === 0xff) {
    const marker = bytes[at + 1];
    const length = bytes.readUInt16BE(at + 2);
    if (marker === 0xc0 || marker === 0xc2) {
      return {
        baseline: marker === 0xc0,
        height: bytes.readUInt16BE(at + 5),
        width: bytes.readUInt16BE(at + 7),
        components: bytes[at + 9],
      };
    }
    at += 2 + length;
  }
  return null;
}

test('identifies with the password and answers the requests', async () => {
  const obs = new OBSWebSocket();
  try {
    const meters = new Promise((resolve) => obs.once('InputVolumeMeters', resolve));
    const identified = await obs.connect(url, PASSWORD, { rpcVersion: 1 });
    assert.equal(identified.obsWebSocketVersion, '5.5.4');
    assert.equal(identified.negotiatedRpcVersion, 1);
    assert.equal(obs.identified, true);

    assert.deepEqual(await obs.call('GetVersion'), { obsVersion: '31.0.2', obsWebSocketVersion: '5.5.4' });

    const record = await obs.call('GetRecordStatus');
    assert.equal(record.outputActive, true);
    assert.equal(record.outputPaused, false);
    assert.ok(Number.isInteger(record.outputDuration) && record.outputDuration >= 0);
    assert.equal(record.outputBytes, record.outputDuration * 2000);

    const stream = await obs.call('GetStreamStatus');
    assert.equal(stream.outputActive, true);
    assert.equal(stream.outputReconnecting, false);
    assert.equal(stream.outputCongestion, 0);
    assert.equal(stream.outputBytes, stream.outputDuration * 750);
    assert.equal(stream.outputTotalFrames, Math.floor(stream.outputDuration / 16));
    assert.equal(stream.outputSkippedFrames, 0);

    const stats = await obs.call('GetStats');
    assert.equal(stats.cpuUsage, 12.5);
    assert.equal(stats.memoryUsage, 512);
    assert.equal(stats.availableDiskSpace, 250000);
    assert.equal(stats.activeFps, 60);
    assert.equal(stats.renderSkippedFrames, 0);
    assert.equal(stats.outputSkippedFrames, 0);
    assert.ok(stats.renderTotalFrames >= 0);

    const shot = await obs.call('GetSourceScreenshot', { sourceName: 'Cena Palco', imageFormat: 'jpg' });
    const prefix = 'data:image/jpg;base64,';
    assert.ok(shot.imageData.startsWith(prefix));
    const jpeg = Buffer.from(shot.imageData.slice(prefix.length), 'base64');
    assert.equal(jpeg.length, 6195);
    assert.deepEqual([...jpeg.subarray(0, 2)], [0xff, 0xd8]);
    assert.deepEqual([...jpeg.subarray(-2)], [0xff, 0xd9]);
    assert.deepEqual(jpegFrame(jpeg), { baseline: true, height: 270, width: 480, components: 3 });

    const event = await meters;
    assert.equal(event.inputs.length, 1);
    assert.equal(event.inputs[0].inputName, 'Mic');
    const [first, second] = event.inputs[0].inputLevelsMul;
    assert.ok(first[0] >= 0.05 && first[0] < 0.6);
    assert.deepEqual(first, [first[0], first[0], first[0]]);
    assert.ok(Math.abs(second[0] - 0.9 * first[0]) < 1e-12);

    await assert.rejects(obs.call('GetSceneList'), (error) => {
      assert.ok(error instanceof OBSWebSocketError);
      assert.equal(error.code, 204);
      return true;
    });
  } finally {
    await obs.disconnect();
  }
});

for (const [name, password] of [
  ['a wrong password', 'pelut'],
  ['no password', undefined],
]) {
  test(`${name} fails as an authentication failure`, async () => {
    const obs = new OBSWebSocket();
    await assert.rejects(obs.connect(url, password), (error) => {
      assert.ok(error instanceof OBSWebSocketError, String(error));
      assert.equal(error.code, 4009);
      assert.equal(error.message, 'Authentication failed.');
      return true;
    });
    assert.equal(obs.identified, false);
  });
}
