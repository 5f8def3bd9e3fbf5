// The pieces of the real-browser tests: programs of the build in folders of their own, free ports, speech
// made by espeak-ng, roomvoice's frame logs, WAV files, and Debian's Chromium driven by puppeteer-core.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const binDir = process.env.KORVEL_BIN_DIR;
export const strict = process.env.KORVEL_TEST_STRICT === '1';

export function tempDir(name) {
    return fs.mkdtempSync(path.join(os.tmpdir(), `korvel-${name}-`));
}

export function which(program) {
    for (const dir of (process.env.PATH ?? '').split(':')) {
        const p = path.join(dir, program);
        try {
            fs.accessSync(p, fs.constants.X_OK);
            return p;
        } catch { /* next */ }
    }
    return null;
}

// Chromium from the setting, else from PATH.
export function findChromium() {
    const named = process.env.KORVEL_CHROMIUM;
    if (named) return fs.existsSync(named) ? named : null;
    return which('chromium') ?? which('chromium-browser');
}

function portFree(port) {
    return new Promise((resolve) => {
        const s = net.createServer();
        s.once('error', () => resolve(false));
        s.listen(port, '0.0.0.0', () => s.close(() => resolve(true)));
    });
}

// roomhost keeps ports in 16 signed bits; the bridge takes the voice port + 1 by default.
export async function freePorts() {
    for (let i = 0; i < 200; i++) {
        const web = 20000 + Math.floor(Math.random() * 12000);
        const voice = web + 1;
        if ((await portFree(web)) && (await portFree(voice)) && (await portFree(voice + 1)))
            return { web, voice, bridge: voice + 1 };
    }
    throw new Error('no free ports below 32768');
}

export function waitPort(port, timeoutMs = 15000) {
    const until = Date.now() + timeoutMs;
    return new Promise((resolve, reject) => {
        const attempt = () => {
            const s = net.connect(port, '127.0.0.1');
            s.once('connect', () => { s.destroy(); resolve(); });
            s.once('error', () => {
                s.destroy();
                if (Date.now() > until) reject(new Error(`nothing listens on ${port}`));
                else setTimeout(attempt, 50);
            });
        };
        attempt();
    });
}

// A child process whose output is kept; stop() is SIGTERM, the programs' clean end.
export class Child {
    constructor(name, program, args, options = {}) {
        this.name = name;
        this.out = '';
        this.err = '';
        this.proc = spawn(program, args, { stdio: ['pipe', 'pipe', 'pipe'], ...options });
        this.proc.stdout.on('data', (d) => { this.out += d; });
        this.proc.stderr.on('data', (d) => { this.err += d; });
        this.exited = new Promise((resolve) => this.proc.once('exit', (code, signal) => resolve({ code, signal })));
    }
    async waitFor(text, timeoutMs = 10000) {
        const until = Date.now() + timeoutMs;
        while (!this.out.includes(text)) {
            if (Date.now() > until || this.proc.exitCode !== null) throw new Error(`${this.name} never said "${text}":\n${this.describe()}`);
            await sleep(30);
        }
    }
    write(line) { this.proc.stdin.write(line + '\n'); }
    async stop(timeoutMs = 10000) {
        if (this.proc.exitCode !== null || this.proc.signalCode !== null) return this.exited;
        this.proc.kill('SIGTERM');
        const t = setTimeout(() => this.proc.kill('SIGKILL'), timeoutMs);
        const r = await this.exited;
        clearTimeout(t);
        return r;
    }
    describe() { return `${this.name} stdout:\n${this.out}\nstderr:\n${this.err}`; }
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function until(pred, timeoutMs, what) {
    const end = Date.now() + timeoutMs;
    for (;;) {
        const v = await pred();
        if (v) return v;
        if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
        await sleep(50);
    }
}

// A roomhost folder with the sample catalogue and web root, on the given ports.
export function roomhostFolder(dir, ports) {
    fs.mkdirSync(path.join(dir, 'DataBase'), { recursive: true });
    fs.copyFileSync(path.join(binDir, '../share/catalogue/Web.mdb'), path.join(dir, 'DataBase/Web.mdb'));
    fs.cpSync(path.join(binDir, 'Web'), path.join(dir, 'Web'), { recursive: true });
    fs.writeFileSync(path.join(dir, 'config.ini'),
        `[Data]\r\nPassword=\r\n[Web]\r\nWwwroot=\r\nPort=${ports.web}\r\nDefaultPage=index.htm\r\n` +
        `Defaulttitle=browser\r\nDataport=${ports.voice}\r\nDataHostIP=127.0.0.1\r\n`);
}

export function run(program, args) {
    const r = spawnSync(program, args, { encoding: 'buffer' });
    if (r.status !== 0) throw new Error(`${program} ${args.join(' ')} failed: ${r.stderr}`);
    return r.stdout;
}

// espeak-ng's speech as it makes it (22050 Hz 16-bit mono), for Chromium's fake microphone.
export function makeSpeech(text, file) {
    run('espeak-ng', ['-w', file, text]);
}

// Samples of a PCM WAV file (16-bit mono), as numbers, with its rate.
export function readWav16(file) {
    const b = fs.readFileSync(file);
    let at = 12;
    let rate = 0;
    while (at + 8 <= b.length) {
        const id = b.toString('ascii', at, at + 4);
        const size = b.readUInt32LE(at + 4);
        if (id === 'fmt ') rate = b.readUInt32LE(at + 12);
        if (id === 'data') {
            const n = Math.floor(Math.min(size, b.length - at - 8) / 2);
            const s = new Int16Array(n);
            for (let i = 0; i < n; i++) s[i] = b.readInt16LE(at + 8 + 2 * i);
            return { rate, samples: s };
        }
        at += 8 + size + (size & 1);
    }
    throw new Error(`${file}: no data chunk`);
}

// roomvoice's frame log: per record 8 + 8 bytes of times, 4 of length, the bytes.
export function readFrameLog(file) {
    const b = fs.readFileSync(file);
    const out = [];
    for (let at = 0; at + 20 <= b.length;) {
        const first = Number(b.readBigInt64LE(at));
        const second = Number(b.readBigInt64LE(at + 8));
        const len = b.readUInt32LE(at + 16);
        out.push({ first, second, bytes: b.subarray(at + 20, at + 20 + len) });
        at += 20 + len;
    }
    return out;
}

// The frames as a WAVE file of format tag 49 (GSM 6.10, 65-byte blocks of 320 samples), and FFmpeg's
// gsm_ms decode of it.
export function ffmpegGsmDecode(frames, dir) {
    const data = Buffer.concat(frames);
    const fmt = Buffer.alloc(20);
    fmt.writeUInt16LE(49, 0);
    fmt.writeUInt16LE(1, 2);
    fmt.writeUInt32LE(8000, 4);
    fmt.writeUInt32LE(1625, 8);
    fmt.writeUInt16LE(65, 12);
    fmt.writeUInt16LE(0, 14);
    fmt.writeUInt16LE(2, 16);
    fmt.writeUInt16LE(320, 18);
    const fact = Buffer.alloc(4);
    fact.writeUInt32LE((data.length / 65) * 320, 0);
    const chunk = (id, body) => {
        const h = Buffer.alloc(8);
        h.write(id, 0, 'ascii');
        h.writeUInt32LE(body.length, 4);
        return Buffer.concat([h, body, body.length & 1 ? Buffer.alloc(1) : Buffer.alloc(0)]);
    };
    const body = Buffer.concat([Buffer.from('WAVE'), chunk('fmt ', fmt), chunk('fact', fact), chunk('data', data)]);
    const riff = Buffer.alloc(8);
    riff.write('RIFF', 0, 'ascii');
    riff.writeUInt32LE(body.length, 4);
    const file = path.join(dir, 'wire.wav');
    fs.writeFileSync(file, Buffer.concat([riff, body]));
    const raw = run('ffmpeg', ['-v', 'error', '-i', file, '-f', 's16le', '-acodec', 'pcm_s16le', '-']);
    const s = new Int16Array(raw.length / 2);
    for (let i = 0; i < s.length; i++) s[i] = raw.readInt16LE(2 * i);
    return s;
}

// RMS per window of `window` samples.
export function envelope(samples, window) {
    const out = [];
    for (let at = 0; at + window <= samples.length; at += window) {
        let s = 0;
        for (let i = at; i < at + window; i++) s += samples[i] * samples[i];
        out.push(Math.sqrt(s / window));
    }
    return out;
}

export function pearson(a, b) {
    const n = Math.min(a.length, b.length);
    let ma = 0, mb = 0;
    for (let i = 0; i < n; i++) { ma += a[i]; mb += b[i]; }
    ma /= n; mb /= n;
    let sab = 0, saa = 0, sbb = 0;
    for (let i = 0; i < n; i++) {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) ** 2;
        sbb += (b[i] - mb) ** 2;
    }
    return sab / Math.sqrt(saa * sbb);
}

// The best correlation of `heard` against the source looped (Chromium's fake microphone plays its file
// round and round), over every starting point of the loop.
export function bestLoopCorrelation(heard, source) {
    let best = -1, lag = 0;
    for (let k = 0; k < source.length; k++) {
        const looped = heard.map((_, i) => source[(k + i) % source.length]);
        const r = pearson(heard, looped);
        if (r > best) { best = r; lag = k; }
    }
    return { r: best, lag };
}

// Chromium with the flags this machine needs, a fake microphone playing `wav`, an empty profile. With
// `grant`, the microphone prompt is answered yes at once; without, headless Chromium answers it no. Its
// sound goes to PulseAudio when PULSE_SERVER is set (to the sink PULSE_SINK names, in `env`); nothing here
// mutes it (puppeteer's own defaults, --mute-audio among them, are left out).
export async function launchChromium(puppeteer, chromium, wav, profile, grant = true, env = process.env) {
    const args = [
        '--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`,
        ...(grant ? ['--use-fake-ui-for-media-stream'] : []), '--use-fake-device-for-media-stream',
        `--use-file-for-fake-audio-capture=${wav}`, '--autoplay-policy=no-user-gesture-required',
        '--lang=zh-CN', '--window-size=900,900',
        // A larger output buffer than Chromium's default (frames at the sink's rate, about 43 ms): on two busy
        // cores the recording once stopped following the speech while the page had played every frame.
        '--audio-buffer-size=2048',
    ];
    if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
    return puppeteer.launch({ executablePath: chromium, ignoreDefaultArgs: true, args, env, pipe: true, defaultViewport: { width: 900, height: 900 } });
}

// The test command's private PulseAudio server (scripts/pulse-test-server.sh): null when it answers, else
// why not.
export function pulseMissing() {
    if (!process.env.PULSE_SERVER) return 'PULSE_SERVER is not set (scripts/test.sh starts scripts/pulse-test-server.sh)';
    if (!which('pactl') || !which('parec')) return 'pactl or parec is missing (package pulseaudio-utils)';
    const r = spawnSync('pactl', ['info'], { timeout: 5000 });
    return r.status === 0 ? null : `the PulseAudio server at ${process.env.PULSE_SERVER} does not answer`;
}

// A null sink of this process's own, so tests side by side never hear each other; unload() removes it.
export class NullSink {
    constructor(name, rate) {
        this.name = name;
        this.rate = rate;
        this.module = run('pactl', ['load-module', 'module-null-sink', `sink_name=${name}`, 'format=s16le',
            `rate=${rate}`, 'channels=1', `sink_properties=device.description=${name}`]).toString().trim();
    }
    unload() {
        if (this.module) spawnSync('pactl', ['unload-module', this.module], { timeout: 5000 });
        this.module = null;
    }
}

// parec on a sink's monitor at the sink's own rate, so nothing is resampled on the way to the file.
export class MonitorRecorder {
    constructor(sink) {
        this.chunks = [];
        this.proc = spawn('parec', ['-d', `${sink.name}.monitor`, '--raw', '--format=s16le', `--rate=${sink.rate}`,
            '--channels=1', '--latency-msec=20'], { stdio: ['ignore', 'pipe', 'pipe'] });
        this.err = '';
        this.proc.stdout.on('data', (d) => this.chunks.push(d));
        this.proc.stderr.on('data', (d) => { this.err += d; });
        this.exited = new Promise((resolve) => this.proc.once('exit', resolve));
    }
    async stop() {
        this.proc.kill('SIGTERM');
        await this.exited;
        const b = Buffer.concat(this.chunks);
        const s = new Int16Array(b.length >> 1);
        for (let i = 0; i < s.length; i++) s[i] = b.readInt16LE(2 * i);
        return s;
    }
}

// RMS of windows of `window` samples every `hop` samples.
export function slidingEnvelope(samples, window, hop) {
    const out = [];
    for (let at = 0; at + window <= samples.length; at += hop) {
        let s = 0;
        for (let i = at; i < at + window; i++) s += samples[i] * samples[i];
        out.push(Math.sqrt(s / window));
    }
    return out;
}

// Where `reference` (8 kHz) lies in `recorded` (at `rate`, a multiple of 200 Hz): the loudness
// envelope of 20 ms windows of the reference against the recording's, slid in 5 ms steps over every start
// at which the whole reference fits. The best correlation and its start in samples of the recording.
export function locateSpeech(recorded, rate, reference) {
    if (rate % 200 !== 0) throw new Error(`${rate} Hz has no whole 5 ms step`);
    const ref = envelope(Array.from(reference), 160);
    const hop = rate / 200;
    const rec = slidingEnvelope(recorded, 4 * hop, hop);
    let best = -1, start = -1;
    for (let lag = 0; lag + 4 * (ref.length - 1) < rec.length; lag++) {
        const r = pearson(ref, ref.map((_, i) => rec[lag + 4 * i]));
        if (r > best) { best = r; start = lag * hop; }
    }
    return { r: best, start };
}

// Runs of digital silence (exact zeros) of at least `minSamples` in recorded[from, to), as [start, end).
export function zeroRuns(recorded, from, to, minSamples) {
    const runs = [];
    let run0 = -1;
    for (let i = from; i <= to; i++) {
        const zero = i < to && recorded[i] === 0;
        if (zero && run0 < 0) run0 = i;
        if (!zero && run0 >= 0) {
            if (i - run0 >= minSamples) runs.push([run0, i]);
            run0 = -1;
        }
    }
    return runs;
}
