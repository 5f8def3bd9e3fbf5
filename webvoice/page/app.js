// The browser client of a roomhost room: joins through the bridge's WebSocket, shows the room, talks while
// the button (or the space key) is held, plays what the room says, and carries chat texts both ways.

const params = new URLSearchParams(location.search);
const room = Number(params.get('room') ?? params.get('id'));
const $ = (id) => document.getElementById(id);

// Read by the browser tests; nothing in the page depends on it.
const probe = {
    joined: false, index: 0, room, members: [], mic: 0, chat: [], errors: [],
    micGranted: false, talking: false, framesSent: 0, framesReceived: 0,
    received: 0, played: 0, gaps: 0, dropped: 0, soundRunning: false,
};
window.korvelTest = probe;

const MESSAGES = {
    nomicapi: '浏览器只在 HTTPS 页面（或本机地址）上提供麦克风。请使用 https 地址打开本页。',
    denied: '没有麦克风权限：请在浏览器的地址栏或设置中允许本页使用麦克风，然后再按一次说话。',
    nomic: '没有找到麦克风：请接上麦克风后再试。',
    micfail: '麦克风无法打开：',
    full: '房间已满，请稍后再来。',
    refused: '服务器拒绝进入这个房间（房间不存在？）。',
    unreachable: '语音服务器没有响应，请稍后重试。',
    gone: '与语音服务器的连接已断开。',
    closed: '与服务器的连接已断开。',
    busy: '服务器的连接数已满，请稍后重试。',
    limit: '来自你的地址的连接太多，请关闭其他房间页面后重试。',
    slow: '网络太慢，服务器断开了连接。',
    bad: '页面与服务器的通信出错。',
    badroom: '地址里没有有效的房间号。',
};

let ws = null;
let ctx = null;
let playback = null;
let capture = null;
let micStream = null;
let micPromise = null;
let joined = false;
let wantTalk = false;
let talking = false;
let lastError = '';

function setStatus(text) { $('status').textContent = text; }

function showProblem(code, extra = '', retry = false) {
    lastError = code;
    probe.errors.push(code);
    $('problem-text').textContent = (MESSAGES[code] ?? code) + extra;
    $('problem').hidden = false;
    $('retry').hidden = !retry;
}

function clearProblem() {
    $('problem').hidden = true;
    lastError = '';
}

function note(text, cls) {
    const line = document.createElement('div');
    if (cls) line.className = cls;
    line.textContent = text; // chat is text, never markup
    $('chat-log').append(line);
    $('chat-log').scrollTop = $('chat-log').scrollHeight;
}

function setMeter(id, rms) {
    const db = rms > 0 ? 20 * Math.log10(rms) : -100;
    const width = Math.max(0, Math.min(100, ((db + 60) / 60) * 100));
    $(id).style.width = width.toFixed(0) + '%';
}

function showRoom() {
    const list = $('members');
    list.replaceChildren();
    for (const m of probe.members) {
        const li = document.createElement('li');
        li.textContent = m === probe.index ? `成员 ${m}（你）` : `成员 ${m}`;
        if (m === probe.index) li.classList.add('self');
        if (m === probe.mic) li.classList.add('holder');
        list.append(li);
    }
    let floor;
    if (probe.mic === 0) floor = talking ? '正在取得麦克风……' : '麦克风空闲';
    else if (probe.mic === probe.index) floor = talking ? '你正在发言（已取得麦克风）' : '你持有麦克风';
    else floor = talking ? `麦克风被成员 ${probe.mic} 占用，你的声音暂时传不出去` : `成员 ${probe.mic} 正在发言`;
    $('floor').textContent = floor;
}

// Sound output needs a user gesture in most browsers; until then the page asks for a click.
let soundSetup = null;
async function startSound() {
    soundSetup ??= (async () => {
        ctx = new AudioContext();
        await ctx.audioWorklet.addModule('audio-worklet.js');
        playback = new AudioWorkletNode(ctx, 'korvel-playback', { numberOfInputs: 0, outputChannelCount: [1] });
        playback.connect(ctx.destination);
        playback.port.onmessage = (e) => {
            const s = e.data;
            probe.received = s.received;
            probe.played = s.played;
            probe.gaps = s.gaps;
            probe.dropped = s.dropped;
            setMeter('level-in', s.rms);
        };
    })();
    await soundSetup;
    if (ctx.state !== 'running') {
        try { await ctx.resume(); } catch { /* stays suspended until a gesture */ }
    }
    probe.soundRunning = ctx.state === 'running';
    $('sound').hidden = probe.soundRunning;
}

async function openMic() {
    if (micStream) return true;
    if (!navigator.mediaDevices?.getUserMedia) {
        showProblem('nomicapi');
        return false;
    }
    micPromise ??= navigator.mediaDevices.getUserMedia({
        // Push to talk, and nobody else is relayed while this visitor holds the floor: the speech goes
        // out as it is, without processing that would change its level.
        audio: { channelCount: 1, echoCancellation: false, noiseSuppression: false, autoGainControl: false },
    });
    try {
        micStream = await micPromise;
    } catch (err) {
        micPromise = null;
        if (err.name === 'NotAllowedError' || err.name === 'SecurityError') showProblem('denied');
        else if (err.name === 'NotFoundError' || err.name === 'OverconstrainedError') showProblem('nomic');
        else showProblem('micfail', err.message || err.name);
        $('mic-state').textContent = '麦克风未打开';
        return false;
    }
    await startSound();
    const source = ctx.createMediaStreamSource(micStream);
    capture = new AudioWorkletNode(ctx, 'korvel-capture', { numberOfInputs: 1, numberOfOutputs: 0 });
    source.connect(capture);
    capture.port.onmessage = (e) => {
        const m = e.data;
        if (m.type === 'audio') {
            if (ws?.readyState === WebSocket.OPEN && ws.bufferedAmount < 65536) {
                ws.send(m.data);
                probe.framesSent++;
            }
        } else if (m.type === 'stopped') {
            send({ type: 'talk', on: false });
        } else if (m.type === 'level') {
            setMeter('level-out', talking ? m.rms : 0);
        }
    };
    probe.micGranted = true;
    $('mic-state').textContent = '麦克风已打开';
    return true;
}

function send(message) {
    if (ws?.readyState === WebSocket.OPEN) ws.send(JSON.stringify(message));
}

async function pressTalk() {
    if (!joined || wantTalk) return;
    wantTalk = true;
    startSound();
    if (!(await openMic()) || !wantTalk) return;
    talking = true;
    probe.talking = true;
    $('talk').classList.add('active');
    $('talk').textContent = '正在说话，松开结束';
    send({ type: 'talk', on: true });
    capture.port.postMessage({ type: 'talk', on: true });
    showRoom();
}

function releaseTalk() {
    wantTalk = false;
    if (!talking) return;
    talking = false;
    probe.talking = false;
    $('talk').classList.remove('active');
    $('talk').textContent = '按住说话';
    // The worklet hands over its last part of a chunk, then the release goes out behind it.
    capture.port.postMessage({ type: 'talk', on: false });
    setMeter('level-out', 0);
    showRoom();
}

function setJoined(on) {
    joined = on;
    $('talk').disabled = !on;
    $('chat-text').disabled = !on;
    $('chat-send').disabled = !on;
    if (!on) releaseTalk();
}

function connect() {
    clearProblem();
    setJoined(false);
    probe.joined = false;
    if (!Number.isInteger(room) || room < 0 || room > 32767) {
        showProblem('badroom');
        setStatus('无法进入房间');
        return;
    }
    $('title').textContent = `语音聊天室 · 房间 ${room}`;
    setStatus(`正在进入房间 ${room}……`);
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    ws = new WebSocket(`${scheme}//${location.host}/ws`);
    ws.binaryType = 'arraybuffer';
    ws.onopen = () => send({ type: 'join', room });
    ws.onmessage = (e) => {
        if (typeof e.data !== 'string') {
            probe.framesReceived++;
            if (playback) playback.port.postMessage(e.data, [e.data]);
            return;
        }
        let m;
        try { m = JSON.parse(e.data); } catch { return; }
        if (m.type === 'joined') {
            probe.joined = true;
            probe.index = m.index;
            setJoined(true);
            setStatus(`已进入房间 ${m.room}，你是成员 ${m.index}`);
            note(`你进入了房间 ${m.room}`, 'note');
        } else if (m.type === 'state') {
            probe.mic = m.mic;
            probe.members = m.members;
            showRoom();
        } else if (m.type === 'chat') {
            probe.chat.push(m.text);
            note(m.text);
        } else if (m.type === 'error') {
            if (m.code === 'slow' && joined) {
                note('消息发送太快，请稍候再发。', 'note');
                return;
            }
            if (m.code === 'bad' && joined) return;
            showProblem(m.code, '', m.code !== 'refused' && m.code !== 'badroom');
        }
    };
    ws.onclose = () => {
        const wasJoined = joined;
        setJoined(false);
        probe.joined = false;
        if (!lastError) showProblem(wasJoined ? 'closed' : 'unreachable', '', true);
        else $('retry').hidden = lastError === 'refused';
        setStatus('已离开房间');
    };
}

$('retry').addEventListener('click', () => connect());
$('enable-sound').addEventListener('click', () => startSound());

const talkButton = $('talk');
talkButton.addEventListener('pointerdown', (e) => {
    e.preventDefault();
    talkButton.setPointerCapture?.(e.pointerId);
    pressTalk();
});
for (const type of ['pointerup', 'pointercancel', 'lostpointercapture']) talkButton.addEventListener(type, () => releaseTalk());
talkButton.addEventListener('contextmenu', (e) => e.preventDefault());
document.addEventListener('keydown', (e) => {
    if (e.code !== 'Space' || e.repeat || e.target === $('chat-text')) return;
    e.preventDefault();
    pressTalk();
});
document.addEventListener('keyup', (e) => {
    if (e.code !== 'Space' || e.target === $('chat-text')) return;
    e.preventDefault();
    releaseTalk();
});
window.addEventListener('blur', () => releaseTalk());
// Any gesture may start the sound.
for (const type of ['pointerdown', 'keydown']) document.addEventListener(type, () => startSound(), { once: true });

$('chat-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const text = $('chat-text').value.trim();
    if (!text || !joined) return;
    send({ type: 'chat', text });
    note(`我：${text}`, 'mine');
    $('chat-text').value = '';
});

startSound().catch(() => { $('sound').hidden = false; });
connect();
