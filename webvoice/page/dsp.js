// Signal processing of the browser client, shared by the audio worklet and the tests: mu-law, a band-limited
// resampler and the playback jitter buffer. No browser API is used here.

// G.711 mu-law, as the bridge codes it: 8 kHz, one byte a sample.
const BIAS = 0x84;
const CLIP = 32635;

export function muLawEncode(sample) {
    // sample: a float in [-1, 1]
    let s = Math.round(sample * 32768);
    const sign = s < 0 ? 0x80 : 0;
    if (s < 0) s = -s;
    if (s > CLIP) s = CLIP;
    s += BIAS;
    let exponent = 7;
    for (let mask = 0x4000; exponent > 0 && !(s & mask); mask >>= 1) exponent--;
    const mantissa = (s >> (exponent + 3)) & 0x0f;
    return ~(sign | (exponent << 4) | mantissa) & 0xff;
}

const DECODE = new Float32Array(256);
for (let i = 0; i < 256; i++) {
    const u = ~i & 0xff;
    const exponent = (u >> 4) & 7;
    const mantissa = u & 0x0f;
    const magnitude = (((mantissa << 3) + BIAS) << exponent) - BIAS;
    DECODE[i] = ((u & 0x80) ? -magnitude : magnitude) / 32768;
}

export function muLawDecode(code) {
    return DECODE[code & 0xff];
}

function besselI0(x) {
    let sum = 1;
    let term = 1;
    for (let k = 1; k < 50; k++) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
        if (term < sum * 1e-12) break;
    }
    return sum;
}

// Converts a stream from one rate to another with a Kaiser-windowed sinc low-pass: everything above the
// lower rate's band (passHz to stopHz, attenuationDb down) is removed before it can fold back (capture)
// or is kept out of the output (playback).
export class Resampler {
    constructor(inRate, outRate, passHz = 3400, stopHz = 4000, attenuationDb = 80) {
        this.step = inRate / outRate;
        const cutoff = (passHz + stopHz) / 2 / inRate; // in cycles per input sample
        const transition = (2 * Math.PI * (stopHz - passHz)) / inRate;
        const taps = Math.ceil((attenuationDb - 8) / (2.285 * transition)) + 1;
        const beta = attenuationDb > 50 ? 0.1102 * (attenuationDb - 8.7) : 0.5842 * Math.pow(attenuationDb - 21, 0.4) + 0.07886 * (attenuationDb - 21);
        this.halfWidth = taps / 2; // in input samples
        this.oversample = 128;
        const n = Math.ceil(this.halfWidth * this.oversample) + 2;
        this.table = new Float32Array(n);
        const i0b = besselI0(beta);
        for (let i = 0; i < n; i++) {
            const t = i / this.oversample;
            const x = t / this.halfWidth;
            if (x >= 1) {
                this.table[i] = 0;
                continue;
            }
            const sinc = t === 0 ? 1 : Math.sin(2 * Math.PI * cutoff * t) / (2 * Math.PI * cutoff * t);
            this.table[i] = 2 * cutoff * sinc * (besselI0(beta * Math.sqrt(1 - x * x)) / i0b);
        }
        this.buf = new Float32Array(4096);
        this.len = 0;
        // The next output sample's position, in input samples from the start of buf. Starting half a
        // kernel in, the first output has a full history (of silence).
        this.len = Math.ceil(this.halfWidth);
        this.pos = this.len;
    }

    kernel(t) {
        const a = Math.abs(t) * this.oversample;
        const i = Math.floor(a);
        if (i + 1 >= this.table.length) return 0;
        const f = a - i;
        return this.table[i] + (this.table[i + 1] - this.table[i]) * f;
    }

    // Takes input samples; returns the output samples they complete.
    process(input) {
        if (this.len + input.length > this.buf.length) {
            const keepFrom = Math.max(0, Math.floor(this.pos - this.halfWidth) - 1);
            const kept = this.buf.subarray(keepFrom, this.len);
            const size = Math.max(this.buf.length, (kept.length + input.length) * 2);
            const next = new Float32Array(size);
            next.set(kept);
            this.buf = next;
            this.len = kept.length;
            this.pos -= keepFrom;
        }
        this.buf.set(input, this.len);
        this.len += input.length;
        const out = [];
        const hw = this.halfWidth;
        while (this.pos + hw < this.len) {
            const first = Math.max(0, Math.ceil(this.pos - hw));
            const last = Math.floor(this.pos + hw);
            let acc = 0;
            for (let k = first; k <= last; k++) acc += this.buf[k] * this.kernel(this.pos - k);
            out.push(acc);
            this.pos += this.step;
        }
        return Float32Array.from(out);
    }
}

// Playback buffer for frames that arrive 200 ms apart with network jitter. After it ran dry it waits
// startMs from the first new arrival (or until it holds maxWaitMs) before it plays again, so a frame
// that comes up to startMs later than the first one's pace would bring it is still in time. Beyond maxMs
// held it drops the oldest audio: a sender whose clock runs fast cannot make the delay grow without bound.
export class JitterBuffer {
    constructor(rate = 8000, startMs = 160, maxWaitMs = 400, maxMs = 1000) {
        this.rate = rate;
        this.startSamples = Math.round((startMs * rate) / 1000);
        this.maxWaitSamples = Math.round((maxWaitMs * rate) / 1000);
        this.maxSamples = Math.round((maxMs * rate) / 1000);
        this.chunks = [];
        this.offset = 0; // read position in chunks[0]
        this.held = 0;
        this.playing = false;
        this.clock = 0; // samples pulled so far
        this.waitFrom = -1;
        this.dryAt = -1;
        this.received = 0;
        this.played = 0;
        this.gaps = 0; // ran dry between two arrivals less than a second apart: an audible break
        this.dropped = 0;
    }

    push(samples) {
        if (!samples.length) return;
        if (this.dryAt >= 0 && this.clock - this.dryAt < this.rate) this.gaps++;
        this.dryAt = -1;
        this.chunks.push(samples);
        this.held += samples.length;
        this.received += samples.length;
        if (!this.playing && this.waitFrom < 0) this.waitFrom = this.clock;
        while (this.held > this.maxSamples) {
            const first = this.chunks[0];
            const drop = first.length - this.offset;
            this.chunks.shift();
            this.offset = 0;
            this.held -= drop;
            this.dropped += drop;
        }
    }

    // Fills out (a Float32Array) with the next samples; silence while waiting or dry.
    pull(out) {
        const n = out.length;
        if (!this.playing && this.waitFrom >= 0 &&
            (this.clock - this.waitFrom >= this.startSamples || this.held >= this.maxWaitSamples)) {
            this.playing = true;
            this.waitFrom = -1;
        }
        let i = 0;
        if (this.playing) {
            while (i < n && this.chunks.length) {
                const first = this.chunks[0];
                const take = Math.min(n - i, first.length - this.offset);
                out.set(first.subarray(this.offset, this.offset + take), i);
                i += take;
                this.offset += take;
                this.held -= take;
                this.played += take;
                if (this.offset === first.length) {
                    this.chunks.shift();
                    this.offset = 0;
                }
            }
            if (i < n) {
                this.playing = false;
                this.dryAt = this.clock + i;
            }
        }
        out.fill(0, i);
        this.clock += n;
        return i;
    }
}
