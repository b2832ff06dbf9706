// The independent yardstick of bench/scripts/webrtc.sh: a node stack (IMPL=wrtc | ndc) as
// the offerer against an answering peer started from argv (peer.js), measured the way
// webrtc-bench measures ours, printing the same key=value line.
const { spawn } = require('child_process');
const impl = process.env.IMPL || 'ndc';
const { RTCPeerConnection } = impl === 'wrtc'
  ? require('@roamhq/wrtc') : require('node-datachannel/polyfill');
const MIB = parseInt(process.env.MIB || '64'), MSGS = parseInt(process.env.MSGS || '200000');
const name = process.env.NAME || impl;
const die = m => { process.stderr.write(`offer.js: ${m}\n`); process.exit(1); };

(async () => {
  const child = spawn(process.argv[2], process.argv.slice(3), {
    stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, ROLE: 'answer' } });
  const t0 = Date.now();
  const pc = new RTCPeerConnection({ iceServers: [] });
  const dc = pc.createDataChannel('bench');
  dc.binaryType = 'arraybuffer';
  const queue = [], waiters = [];
  dc.onmessage = ({ data }) => {
    const b = typeof data === 'string' ? Buffer.from(data) : Buffer.from(data);
    if (waiters.length) waiters.shift()(b); else queue.push(b);
  };
  const next = () => queue.length ? Promise.resolve(queue.shift()) : new Promise(r => waiters.push(r));
  const opened = new Promise(r => { dc.onopen = r; });
  await pc.setLocalDescription(await pc.createOffer());
  if (pc.iceGatheringState !== 'complete') {
    await new Promise(r => { pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') r(); }; setTimeout(r, 3000); });
  }
  child.stdin.write(JSON.stringify({ type: 'offer', sdp: pc.localDescription.sdp }) + '\n');
  let out = '';
  const answer = await new Promise(r => child.stdout.on('data', d => {
    out += d; const nl = out.indexOf('\n'); if (nl >= 0) r(JSON.parse(out.slice(0, nl)));
  }));
  await pc.setRemoteDescription(answer);
  await opened;
  const openS = (Date.now() - t0) / 1000;
  for (let i = 0; i < 3; i++) await next();
  const send = async b => {
    while (dc.bufferedAmount > (4 << 20)) await new Promise(r => setTimeout(r, 1));
    dc.send(b);
  };
  const total = MIB << 20, chunk = Buffer.alloc(16384, 7); chunk[0] = 0x42;
  let t = Date.now();
  for (let off = 0; off < total; off += chunk.length) await send(chunk);
  await send(Buffer.from('Z'));
  const r = (await next()).toString();
  if (!r.startsWith(`R${total} `)) die('bulk count differs: ' + r);
  const up = total / ((Date.now() - t) / 1000) / 1e6;
  await send(Buffer.from(`S${total}`));
  t = Date.now();
  let got = 0;
  for (;;) { const m = await next(); if (m.length === 1 && m[0] === 0x5a) break; got += m.length; }
  const down = got / ((Date.now() - t) / 1000) / 1e6;
  const small = Buffer.alloc(64, 0x42);
  t = Date.now();
  for (let i = 0; i < MSGS; i++) await send(small);
  await send(Buffer.from('Z'));
  await next();
  const rate = MSGS / ((Date.now() - t) / 1000);
  console.log(`pair=${name} open_s=${openS.toFixed(3)} up_mbps=${up.toFixed(1)} down_mbps=${down.toFixed(1)} msgs_per_s=${rate.toFixed(0)}`);
  pc.close(); child.stdin.end(); process.exit(0);
})().catch(e => die(e));
