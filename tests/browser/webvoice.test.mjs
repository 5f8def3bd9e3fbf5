// Debian's Chromium, headless, with a fake microphone playing espeak-ng speech, in roomhost rooms through
// the portal's link and the webvoice bridge, beside roomvoice clients in the same rooms.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
    Child, MonitorRecorder, NullSink, bestLoopCorrelation, binDir, envelope, ffmpegGsmDecode, findChromium,
    freePorts, launchChromium, locateSpeech, makeSpeech, pulseMissing, readFrameLog, readWav16, roomhostFolder,
    run, sleep, strict, tempDir, until, waitPort, zeroRuns,
} from './rig.mjs';

const chromium = findChromium();
const missing = !binDir ? 'KORVEL_BIN_DIR is not set' : !chromium ? 'chromium is not installed (or KORVEL_CHROMIUM names no file)' : null;
if (missing && strict) throw new Error(`missing prerequisite: ${missing}`);
const skip = missing ?? false;
// What Chromium plays goes to a null sink of this test's own on the private PulseAudio server, at 48 kHz
// (Chromium's own rate is the server's default, 44.1 kHz: PulseAudio resamples on the way).
const pulseWhy = skip ? null : pulseMissing();
let sink = null;

const artifacts = process.env.KORVEL_ARTIFACT_DIR ?? tempDir('artifacts');
const dir = tempDir('browser');
let ports, roomhost, bridge, browser, page;
const children = [];
const voice = (name, room, extra) => {
    const c = new Child(name, path.join(binDir, 'roomvoice'),
        ['--host', '127.0.0.1', '--port', String(ports.voice), '--room', String(room), ...extra]);
    children.push(c);
    return c;
};
const probe = () => page.evaluate(() => ({ ...window.korvelTest }));
const frameCount = (wav8k) => Math.ceil(readWav16(wav8k).samples.length / 1600);

async function startRoomhost() {
    roomhost = new Child('roomhost', path.join(binDir, 'roomhost'), ['--dir', path.join(dir, 'roomhost'), '--headless']);
    children.push(roomhost);
    await waitPort(ports.voice);
    await waitPort(ports.web);
}

before(async () => {
    if (skip) return;
    const puppeteer = (await import('puppeteer-core')).default;
    ports = await freePorts();
    roomhostFolder(path.join(dir, 'roomhost'), ports);
    // The fake microphone's speech, and the same at 8 kHz for the comparisons.
    makeSpeech('Hello from the browser. One two three four five, testing the voice bridge.', path.join(dir, 'mic.wav'));
    run('sox', [path.join(dir, 'mic.wav'), '-r', '8000', '-b', '16', path.join(dir, 'mic8k.wav')]);
    for (const [name, text] of [['b', 'The room voice client speaks, and the browser listens to every word.'],
        ['long', 'While somebody holds the floor nobody else is heard in the room, and that is the rule of every room here.']]) {
        makeSpeech(text, path.join(dir, `${name}.wav`));
        run('sox', [path.join(dir, `${name}.wav`), '-r', '8000', '-b', '16', path.join(dir, `${name}8k.wav`)]);
    }
    await startRoomhost();
    bridge = new Child('webvoice', path.join(binDir, 'webvoice'), ['--voice-port', String(ports.voice)]);
    children.push(bridge);
    await bridge.waitFor(`http://127.0.0.1:${ports.bridge}/`);
    if (!pulseWhy) sink = new NullSink(`korvel_browser_${process.pid}`, 48000);
    browser = await launchChromium(puppeteer, chromium, path.join(dir, 'mic.wav'), tempDir('profile'), true,
        sink ? { ...process.env, PULSE_SINK: sink.name } : process.env);
    page = await browser.newPage();
    page.on('pageerror', (e) => console.log('page error:', e.message));
});

after(async () => {
    if (browser) await browser.close();
    sink?.unload();
    for (const c of children.reverse()) await c.stop();
});

test('the portal\'s room page leads into the room', { skip }, async () => {
    await page.goto(`http://127.0.0.1:${ports.web}/main.htm?id=5`);
    const link = await page.$('a#webvoice');
    assert.ok(link, 'the room page has no link to the browser client');
    assert.equal(await page.evaluate((a) => a.textContent, link), '进入房间');
    await Promise.all([page.waitForNavigation(), link.click()]);
    assert.equal(page.url(), `http://127.0.0.1:${ports.bridge}/?room=5`);
    await until(async () => (await probe()).joined, 5000, 'the join');
    const p = await until(async () => { const q = await probe(); return q.members.includes(q.index) && q; }, 5000, 'the room state');
    assert.equal(p.room, 5);
    assert.ok(p.soundRunning, 'the sound output did not start');
    assert.match(await page.$eval('#status', (e) => e.textContent), /已进入房间 5/);
});

test('the browser speaks: the room client hears the frames on the wire, and the speech follows the WAV', { skip }, async () => {
    const listener = voice('listener', 5, ['--record', path.join(dir, 'heard.wav'), '--frames-in', path.join(dir, 'in.log'), '--seconds', '60']);
    await listener.waitFor('joined room 5');
    await page.keyboard.down('Space');
    const granted = await until(async () => { const q = await probe(); return q.talking && q; }, 5000, 'the microphone');
    assert.ok(granted.micGranted);
    assert.equal(await page.$eval('#mic-state', (e) => e.textContent), '麦克风已打开');
    // The floor is this page's once its first frame reached the room.
    await until(async () => { const q = await probe(); return q.mic === q.index; }, 4000, 'the floor');
    assert.equal(await page.$eval('#floor', (e) => e.textContent), '你正在发言（已取得麦克风）');
    let meter = 0;
    for (let i = 0; i < 30; i++) {
        meter = Math.max(meter, parseFloat(await page.$eval('#level-out', (e) => e.style.width || '0')));
        await sleep(100);
    }
    assert.ok(meter > 20, `the speaking meter showed at most ${meter}%`);
    await page.keyboard.up('Space');
    const sent = (await until(async () => { const q = await probe(); return !q.talking && q; }, 2000, 'the release')).framesSent;
    await until(async () => (await probe()).mic === 0, 5000, 'the free microphone');
    await sleep(1000);
    await listener.stop();

    const heard = readFrameLog(path.join(dir, 'in.log'));
    // Every chunk the page sent became one frame (the last, a part, completed with silence by the bridge).
    assert.ok(sent >= 14, `${sent} chunks sent`);
    assert.ok(heard.length >= sent && heard.length <= sent + 1, `${heard.length} frames heard, ${sent} chunks sent`);
    for (const f of heard) assert.equal(f.bytes.length, 325);
    const recorded = readWav16(path.join(dir, 'heard.wav')).samples;
    const reference = ffmpegGsmDecode(heard.map((f) => f.bytes), dir);
    assert.equal(recorded.length, reference.length);
    let maxDiff = 0;
    for (let i = 0; i < recorded.length; i++) maxDiff = Math.max(maxDiff, Math.abs(recorded[i] - reference[i]));
    assert.equal(maxDiff, 0, `the recording differs from FFmpeg's gsm_ms decode by up to ${maxDiff}`);
    // Loudness every 20 ms against the microphone's file, wherever in its loop the capture began. The
    // last frame (padded) and the filters' first milliseconds are left out.
    const env = envelope(Array.from(recorded.subarray(0, (heard.length - 1) * 1600)), 160);
    const source = envelope(Array.from(readWav16(path.join(dir, 'mic8k.wav')).samples), 160);
    const { r } = bestLoopCorrelation(env.slice(2), source);
    console.log(`# browser speech: ${heard.length} frames, loudness envelope r = ${r.toFixed(3)}`);
    assert.ok(r >= 0.9, `envelope correlation ${r}`);
});

test('the room client speaks: the browser hears every frame and plays it without a gap', { skip }, async (t) => {
    if (pulseWhy && strict) assert.fail(`missing prerequisite: ${pulseWhy}`);
    const recorder = sink && new MonitorRecorder(sink);
    const before = await probe();
    const speaker = voice('speaker', 5, ['--speak', path.join(dir, 'b.wav'), '--frames-out', path.join(dir, 'b-out.log'), '--exit-after-speak']);
    let meter = 0;
    while (speaker.proc.exitCode === null) {
        meter = Math.max(meter, parseFloat(await page.$eval('#level-in', (e) => e.style.width || '0')));
        await sleep(100);
    }
    assert.ok(meter > 20, `the listening meter showed at most ${meter}%`);
    const done = await speaker.exited;
    assert.equal(done.code, 0, speaker.describe());
    const sent = readFrameLog(path.join(dir, 'b-out.log')).length;
    assert.equal(sent, frameCount(path.join(dir, 'b8k.wav')));
    const after = await until(async () => {
        const q = await probe();
        return q.received - before.received === sent * 1600 && q.played - before.played === sent * 1600 && q;
    }, 5000, 'the playback of every frame');
    assert.equal(after.framesReceived - before.framesReceived, sent);
    assert.equal(after.gaps - before.gaps, 0, 'the playback ran dry inside the speech');
    assert.equal(after.dropped - before.dropped, 0);
    console.log(`# browser listening: ${sent} frames, ${after.played - before.played} samples played, ${after.gaps - before.gaps} gaps`);
    if (!recorder) {
        t.diagnostic(`what Chromium played was not recorded: ${pulseWhy}`);
        return;
    }

    // What came out of Chromium: the speech where its loudness follows the decode of the frames sent...
    await sleep(300); // the output's latency, Chromium's and the sink's
    const played = await recorder.stop();
    const reference = ffmpegGsmDecode(readFrameLog(path.join(dir, 'b-out.log')).map((f) => f.bytes), dir);
    const { r, start } = locateSpeech(played, sink.rate, reference);
    const ratio = sink.rate / 8000;
    console.log(`# Chromium played: ${played.length} samples at ${sink.rate} Hz, speech from ${(start / sink.rate).toFixed(2)} s, loudness envelope r = ${r.toFixed(3)}`);
    assert.ok(played.some((v) => v !== 0), 'Chromium played nothing into the sink');
    assert.ok(r >= 0.9, `the loudness of what Chromium played follows the frames sent with r = ${r}`);
    // ...whole, and with no digital silence inside it where the decode is not silent. Each run is
    // compared 5 ms in from its ends: the alignment's step, and the filters' spread.
    const end = start + reference.length * ratio;
    assert.ok(end <= played.length, 'the recording ended inside the speech');
    const rms = (from, to) => {
        let e = 0;
        for (let i = from; i < to; i++) e += reference[i] * reference[i];
        return to > from ? Math.sqrt(e / (to - from)) : 0;
    };
    const gaps = zeroRuns(played, start, end, sink.rate / 50)
        .map(([a, b]) => [Math.ceil((a - start) / ratio) + 40, Math.floor((b - start) / ratio) - 40])
        .filter(([a, b]) => rms(a, b) > 50)
        .map(([a, b]) => `${(a / 8000).toFixed(3)}-${(b / 8000).toFixed(3)} s`);
    assert.deepEqual(gaps, [], 'Chromium played digital silence inside the speech');
});

test('chat both ways with Chinese text, shown as text', { skip }, async () => {
    const other = voice('chatter', 5, ['--seconds', '120']);
    await other.waitFor('joined room 5');
    await page.type('#chat-text', '你好，我在浏览器里');
    await page.keyboard.press('Enter');
    await other.waitFor('chat: 你好，我在浏览器里', 5000);
    other.write('大家好，<b>欢迎</b>光临');
    await until(async () => (await probe()).chat.includes('大家好，<b>欢迎</b>光临'), 5000, 'the chat text');
    const log = await page.$eval('#chat-log', (e) => ({ text: e.textContent, bold: e.querySelectorAll('b').length }));
    assert.ok(log.text.includes('大家好，<b>欢迎</b>光临'));
    assert.equal(log.bold, 0, 'a chat text was taken for markup');
    assert.ok(log.text.includes('我：你好，我在浏览器里'));

    // A third member, and a picture of the page as a person sees it.
    const third = voice('third', 5, ['--seconds', '120']);
    await third.waitFor('joined room 5');
    await until(async () => (await probe()).members.length === 3, 8000, 'three members');
    fs.mkdirSync(artifacts, { recursive: true });
    const shot = path.join(artifacts, 'webvoice-room.png');
    await page.screenshot({ path: shot, fullPage: true });
    assert.ok(fs.statSync(shot).size > 10000);
    console.log(`# screenshot: ${shot}`);
    await other.stop();
    await third.stop();
});

test('a full room, and the server gone with a retry that brings the page back', { skip }, async () => {
    const first = await browser.newPage();
    const second = await browser.newPage();
    // Slot 3 has no catalogue row: it admits exactly one member.
    await first.goto(`http://127.0.0.1:${ports.bridge}/?room=3`);
    await until(() => first.evaluate(() => window.korvelTest.joined), 5000, 'the first join');
    await second.goto(`http://127.0.0.1:${ports.bridge}/?room=3`);
    await until(() => second.evaluate(() => window.korvelTest.errors.includes('full')), 5000, 'the full room');
    assert.equal(await second.$eval('#problem-text', (e) => e.textContent), '房间已满，请稍后再来。');
    await first.close();
    await second.close();

    await roomhost.stop();
    await until(async () => (await probe()).errors.includes('gone'), 5000, 'the server gone');
    assert.equal(await page.$eval('#problem-text', (e) => e.textContent), '与语音服务器的连接已断开。');
    assert.equal(await page.$eval('#retry', (e) => e.hidden), false);
});

test('floor control across kinds: while one holds the microphone the other is not heard', { skip }, async () => {
    // A fresh roomhost: its floor clock frees a held microphone from the fourth tick (12 s) on, so all of
    // this happens within its first nine seconds.
    await startRoomhost();
    const started = Date.now();
    const listener = voice('floor listener', 5, ['--frames-in', path.join(dir, 'f-in.log'), '--seconds', '30']);
    await page.click('#retry');
    await until(async () => (await probe()).joined, 5000, 'the join after the retry');
    await listener.waitFor('joined room 5');
    await page.keyboard.down('Space');
    await until(async () => { const q = await probe(); return q.mic === q.index; }, 3000, 'the floor for the page');
    const speaker = voice('floor speaker', 5, ['--speak', path.join(dir, 'long.wav'), '--frames-out', path.join(dir, 'f-out.log')]);
    const atPress = (await probe()).framesReceived;
    await speaker.waitFor('speaking');
    await sleep(2000);
    const atRelease = (await probe()).framesReceived;
    const releasedAt = Date.now() * 1000;
    await page.keyboard.up('Space');
    // The speaker takes the free microphone; the page hears it.
    await until(async () => (await probe()).framesReceived >= atRelease + 3, 3000, 'the other speaker heard');
    // The page asks again while the other holds the floor: it is told, and nothing of it goes out.
    await page.keyboard.down('Space');
    const taken = await until(async () => { const q = await probe(); return q.talking && q.mic !== 0 && q.mic !== q.index && q; }, 3000, 'the floor shown taken');
    assert.match(await page.$eval('#floor', (e) => e.textContent), /^麦克风被成员 \d+ 占用/);
    await sleep(1000);
    await page.keyboard.up('Space');
    assert.ok(Date.now() - started < 9000, `the floor test ran ${Date.now() - started} ms, into the floor clock's freeing`);
    await sleep(800);
    await speaker.stop();
    await listener.stop();

    assert.equal(atRelease, atPress, 'the page heard the other speaker while it held the floor');
    const spoken = readFrameLog(path.join(dir, 'f-out.log'));
    assert.ok(spoken.some((f) => f.second < releasedAt), 'the other speaker sent nothing while the page held the floor');
    const theirs = new Set(spoken.map((f) => f.bytes.toString('hex')));
    const heard = readFrameLog(path.join(dir, 'f-in.log'));
    const fromPage = heard.filter((f) => !theirs.has(f.bytes.toString('hex')));
    const fromSpeaker = heard.filter((f) => theirs.has(f.bytes.toString('hex')));
    assert.ok(fromPage.length >= 5, `${fromPage.length} frames of the page heard`);
    assert.ok(fromSpeaker.length >= 3, `${fromSpeaker.length} frames of the speaker heard`);
    // Nothing of the page's second try got through: all its frames came before the speaker's first.
    assert.ok(fromPage.every((f) => f.first < fromSpeaker[0].first), 'a frame of the page got through while the other held the floor');
    console.log(`# floor: page ${fromPage.length} frames, then speaker ${fromSpeaker.length}; page shown the floor of ${taken.mic}`);
});

test('no microphone permission: the page says so', { skip }, async () => {
    const puppeteer = (await import('puppeteer-core')).default;
    const refusing = await launchChromium(puppeteer, chromium, path.join(dir, 'mic.wav'), tempDir('profile'), false);
    try {
        const denied = await refusing.newPage();
        await denied.goto(`http://127.0.0.1:${ports.bridge}/?room=12`);
        await until(() => denied.evaluate(() => window.korvelTest.joined), 5000, 'the join');
        await denied.keyboard.down('Space');
        await until(() => denied.evaluate(() => window.korvelTest.errors.includes('denied')), 5000, 'the refusal');
        await denied.keyboard.up('Space');
        assert.match(await denied.$eval('#problem-text', (e) => e.textContent), /^没有麦克风权限/);
        assert.equal(await denied.evaluate(() => window.korvelTest.micGranted), false);
    } finally {
        await refusing.close();
    }
});
