// The audio thread of the page: the microphone resampled to 8 kHz mu-law in 200 ms chunks, and what the
// room says played through a jitter buffer at the context's rate.
import { JitterBuffer, Resampler, muLawDecode, muLawEncode } from './dsp.js';

const RATE = 8000;
const CHUNK = 1600; // 200 ms, one GSM frame at the bridge

class CaptureProcessor extends AudioWorkletProcessor {
    constructor() {
        super();
        this.resampler = new Resampler(sampleRate, RATE, 3400, 4000);
        this.talking = false;
        this.chunk = new Uint8Array(CHUNK);
        this.fill = 0;
        this.levelSum = 0;
        this.levelCount = 0;
        this.port.onmessage = (e) => {
            if (e.data.type === 'talk') {
                if (this.talking && !e.data.on) this.flush();
                this.talking = e.data.on;
            }
        };
    }

    flush() {
        if (this.fill > 0) {
            const part = this.chunk.slice(0, this.fill);
            this.port.postMessage({ type: 'audio', data: part }, [part.buffer]);
        }
        this.fill = 0;
        this.port.postMessage({ type: 'stopped' });
    }

    process(inputs) {
        const input = inputs[0] && inputs[0][0];
        if (!input) return true;
        // The filter runs all the time, so a talk starts with its history in place.
        const out = this.resampler.process(input);
        for (let i = 0; i < out.length; i++) {
            const v = out[i];
            this.levelSum += v * v;
            this.levelCount++;
            if (this.levelCount === 400) { // 50 ms
                this.port.postMessage({ type: 'level', rms: Math.sqrt(this.levelSum / this.levelCount) });
                this.levelSum = 0;
                this.levelCount = 0;
            }
            if (!this.talking) continue;
            this.chunk[this.fill++] = muLawEncode(v);
            if (this.fill === CHUNK) {
                const full = this.chunk;
                this.port.postMessage({ type: 'audio', data: full }, [full.buffer]);
                this.chunk = new Uint8Array(CHUNK);
                this.fill = 0;
            }
        }
        return true;
    }
}

class PlaybackProcessor extends AudioWorkletProcessor {
    constructor() {
        super();
        this.jitter = new JitterBuffer(RATE, 160, 400, 1000);
        this.resampler = new Resampler(RATE, sampleRate, 3400, 4600);
        this.pending = new Float32Array(0); // output-rate samples not yet played
        this.step = new Float32Array(0);
        this.levelSum = 0;
        this.levelCount = 0;
        this.quanta = 0;
        this.port.onmessage = (e) => {
            const codes = new Uint8Array(e.data);
            const pcm = new Float32Array(codes.length);
            for (let i = 0; i < codes.length; i++) pcm[i] = muLawDecode(codes[i]);
            this.jitter.push(pcm);
        };
    }

    process(_inputs, outputs) {
        const out = outputs[0][0];
        // Pull 8 kHz samples through the resampler until one quantum is covered.
        while (this.pending.length < out.length) {
            const need = Math.max(16, Math.ceil(((out.length - this.pending.length) * RATE) / sampleRate) + 1);
            if (this.step.length !== need) this.step = new Float32Array(need);
            this.jitter.pull(this.step);
            const more = this.resampler.process(this.step);
            const joined = new Float32Array(this.pending.length + more.length);
            joined.set(this.pending);
            joined.set(more, this.pending.length);
            this.pending = joined;
        }
        out.set(this.pending.subarray(0, out.length));
        this.pending = this.pending.slice(out.length);
        for (let c = 1; c < outputs[0].length; c++) outputs[0][c].set(out);
        for (let i = 0; i < out.length; i++) this.levelSum += out[i] * out[i];
        this.levelCount += out.length;
        if (++this.quanta % 32 === 0) {
            const j = this.jitter;
            this.port.postMessage({
                type: 'stats',
                rms: Math.sqrt(this.levelSum / this.levelCount),
                received: j.received,
                played: j.played,
                gaps: j.gaps,
                dropped: j.dropped,
                playing: j.playing,
            });
            this.levelSum = 0;
            this.levelCount = 0;
        }
        return true;
    }
}

registerProcessor('korvel-capture', CaptureProcessor);
registerProcessor('korvel-playback', PlaybackProcessor);
