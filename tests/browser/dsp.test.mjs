// The page's signal processing in Node, without a browser: the resampler's band, the jitter buffer under
// network jitter, mu-law against the bridge's table.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { JitterBuffer, Resampler, muLawDecode, muLawEncode } from '../../webvoice/page/dsp.js';

function sine(rate, hz, seconds, amplitude = 0.5) {
    const n = Math.round(rate * seconds);
    const out = new Float32Array(n);
    for (let i = 0; i < n; i++) out[i] = amplitude * Math.sin((2 * Math.PI * hz * i) / rate);
    return out;
}

function rms(a, from = 0) {
    let s = 0;
    for (let i = from; i < a.length; i++) s += a[i] * a[i];
    return Math.sqrt(s / (a.length - from));
}

// Fed in worklet-sized quanta, as the page feeds it.
function run(resampler, input, quantum = 128) {
    const parts = [];
    for (let at = 0; at < input.length; at += quantum) parts.push(resampler.process(input.subarray(at, at + quantum)));
    const total = parts.reduce((n, p) => n + p.length, 0);
    const out = new Float32Array(total);
    let at = 0;
    for (const p of parts) { out.set(p, at); at += p.length; }
    return out;
}

for (const rate of [48000, 44100, 16000]) {
    test(`capture at ${rate} Hz: speech band kept, everything above 4 kHz kept from folding back`, () => {
        const cases = [
            { hz: 300, min: 0.98, max: 1.02 },
            { hz: 1000, min: 0.98, max: 1.02 },
            { hz: 3000, min: 0.97, max: 1.03 },
            { hz: 4500, min: 0, max: 1e-3 }, // would fold to 3500 Hz
            { hz: 7000, min: 0, max: 1e-3 }, // would fold to 1000 Hz
        ];
        for (const c of cases) {
            if (c.hz >= rate / 2) continue;
            const out = run(new Resampler(rate, 8000, 3400, 4000), sine(rate, c.hz, 1));
            // One second in gives one second out, less the half kernel still held (about 4 ms).
            assert.ok(out.length <= 8000 && out.length >= 7950, `${out.length} samples`);
            const gain = rms(out, 800) / (0.5 / Math.SQRT2);
            assert.ok(gain >= c.min && gain <= c.max, `${c.hz} Hz: gain ${gain}`);
        }
    });
}

test('playback 8 kHz to 48 kHz: speech band kept, images above 4 kHz removed', () => {
    const r = new Resampler(8000, 48000, 3400, 4600);
    const out = run(r, sine(8000, 1000, 1), 22);
    assert.ok(out.length <= 48000 && out.length >= 47800, `${out.length}`);
    const gain = rms(out, 4800) / (0.5 / Math.SQRT2);
    assert.ok(gain > 0.98 && gain < 1.02, `gain ${gain}`);
    // The image of 1 kHz at 7 kHz: project the output on it.
    let c = 0, s = 0;
    for (let i = 4800; i < out.length; i++) {
        c += out[i] * Math.cos((2 * Math.PI * 7000 * i) / 48000);
        s += out[i] * Math.sin((2 * Math.PI * 7000 * i) / 48000);
    }
    const image = (2 * Math.hypot(c, s)) / (out.length - 4800);
    assert.ok(image < 1e-3, `image at 7 kHz: ${image}`);
});

// Frames of 200 ms arrive 200 ms apart, each up to `jitterMs` early or late; the worklet pulls 128
// samples at a time at 48 kHz (21.33 samples at 8 kHz, taken here as alternating 21 and 22).
function playOut(jitterMs, frames, seed = 1) {
    let x = seed;
    const random = () => ((x = (x * 1103515245 + 12345) % 2147483648) / 2147483648);
    const arrivals = [];
    for (let k = 0; k < frames; k++) arrivals.push(1000 + 200 * k + (random() * 2 - 1) * jitterMs);
    const jb = new JitterBuffer(8000, 160, 400, 1000);
    const out = new Float32Array(22);
    let next = 0;
    let pulls = 0;
    let silentInside = 0;
    for (let clockSamples = 0; clockSamples < 8000 * (1.5 + frames * 0.2); ) {
        const nowMs = (clockSamples / 8000) * 1000;
        while (next < frames && arrivals[next] <= nowMs) {
            jb.push(new Float32Array(1600).fill(0.5));
            next++;
        }
        const n = pulls++ % 3 === 2 ? 22 : 21;
        const got = jb.pull(out.subarray(0, n));
        if (jb.played > 0 && jb.played < frames * 1600 && got < n) silentInside++;
        clockSamples += n;
    }
    return { jb, silentInside };
}

test('jitter buffer: no gap at the real pace with +-60 ms of jitter', () => {
    for (let seed = 1; seed <= 20; seed++) {
        const { jb, silentInside } = playOut(60, 50, seed);
        assert.equal(jb.gaps, 0, `seed ${seed}`);
        assert.equal(silentInside, 0, `seed ${seed}`);
        assert.equal(jb.played, 50 * 1600);
        assert.equal(jb.dropped, 0);
    }
});

test('jitter buffer: beyond what it was made for it breaks, and says so', () => {
    const { jb } = playOut(150, 50, 3);
    assert.ok(jb.gaps > 0, 'with +-150 ms the buffer of 160 ms must run dry somewhere');
});

test('jitter buffer: a sender that runs ahead cannot grow the delay without bound', () => {
    const jb = new JitterBuffer(8000, 160, 400, 1000);
    for (let i = 0; i < 20; i++) jb.push(new Float32Array(1600));
    assert.ok(jb.held <= 8000, `held ${jb.held}`);
    assert.equal(jb.dropped, 20 * 1600 - jb.held);
});

test('mu-law: the codes of G.711, the same table as the bridge', () => {
    assert.equal(Math.round(muLawDecode(0x00) * 32768), -32124);
    assert.equal(Math.round(muLawDecode(0x80) * 32768), 32124);
    assert.equal(muLawDecode(0xff), 0);
    assert.equal(Math.round(muLawDecode(0xf0) * 32768), 120);
    for (let c = 0; c < 256; c++) {
        if (c === 0x7f) continue;
        assert.equal(muLawEncode(muLawDecode(c)), c, `code ${c}`);
    }
    assert.equal(muLawEncode(1), 0x80);
    assert.equal(muLawEncode(-1), 0x00);
});
