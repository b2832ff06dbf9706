// An independent WebRTC peer on node: IMPL=wrtc | ndc, ROLE=answer | offer.
// Signalling is one JSON line each way: as answerer it reads the offer on stdin and prints
// the answer; as offerer it prints the offer and reads the answer. Then channel.js runs.
const impl = process.env.IMPL || 'wrtc';
const role = process.env.ROLE || 'answer';
const { RTCPeerConnection } = impl === 'wrtc'
  ? require('@roamhq/wrtc') : require('node-datachannel/polyfill');
const crypto = require('crypto');
const channel = require('./channel.js');
const log = (m) => process.stderr.write(`[${impl} ${role}] ${m}\n`);
const sha256 = () => { const h = crypto.createHash('sha256'); return { update: b => h.update(b), hex: () => h.digest('hex') }; };

const pc = new RTCPeerConnection({ iceServers: [] });
pc.oniceconnectionstatechange = () => log('ice ' + pc.iceConnectionState);
function gathered() {
  if (pc.iceGatheringState === 'complete') return Promise.resolve();
  return new Promise(r => {
    pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') r(); };
    pc.onicecandidate = e => { if (!e.candidate) r(); };
    setTimeout(r, 3000);
  });
}
function print(desc) { process.stdout.write(JSON.stringify({ type: desc.type, sdp: desc.sdp }) + '\n'); }
let input = '';
const lines = [];
let waiter = null;
process.stdin.on('data', d => {
  input += d;
  let nl;
  while ((nl = input.indexOf('\n')) >= 0) { lines.push(input.slice(0, nl)); input = input.slice(nl + 1); }
  if (waiter && lines.length) { const w = waiter; waiter = null; w(lines.shift()); }
});
process.stdin.on('end', () => process.exit(0));
const readLine = () => lines.length ? Promise.resolve(lines.shift()) : new Promise(r => { waiter = r; });

(async () => {
  if (role === 'offer') {
    channel.serve(pc.createDataChannel('t'), sha256, log);
    await pc.setLocalDescription(await pc.createOffer());
    await gathered();
    print(pc.localDescription);
    await pc.setRemoteDescription(JSON.parse(await readLine()));
  } else {
    pc.ondatachannel = ({ channel: dc }) => channel.serve(dc, sha256, log);
    await pc.setRemoteDescription(JSON.parse(await readLine()));
    await pc.setLocalDescription(await pc.createAnswer());
    await gathered();
    print(pc.localDescription);
  }
})().catch(e => { log('error ' + e); process.exit(1); });
