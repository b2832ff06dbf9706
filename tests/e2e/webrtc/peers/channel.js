// What an independent peer does on its data channel, for the tests of our stack. Used by
// the node peers (require) and by the browser page (a plain script).
//   on open: three messages of 1, 1200 and 65536 bytes, first byte 'N'
//   'E...'  echoed back
//   'B...'  bulk, counted and hashed
//   'Z'     end of bulk: answers "R<bytes> <sha-256 hex>"
//   'S<n>'  sends n bytes as 16 KiB messages of pattern(16384, 'B'), then "Z"
//   'C'     closes the channel
(function (root) {
  function pattern(n, tag) {
    const b = new Uint8Array(n);
    for (let i = 0; i < n; i++) b[i] = (i * 7 + n) & 255;
    if (n) b[0] = tag;
    return b;
  }
  // sha256: a function returning an incremental hash { update(Uint8Array), hex() }; hex may
  // return a promise.
  function serve(dc, sha256, log) {
    dc.binaryType = 'arraybuffer';
    let hash = sha256(), bulk = 0;
    const HWM = 4 << 20;
    const onOpen = () => {
      log('open ' + dc.label);
      for (const n of [1, 1200, 65536]) dc.send(pattern(n, 0x4e));
    };
    if (dc.readyState === 'open') onOpen(); else dc.onopen = onOpen;
    dc.onclose = () => log('close');
    dc.onmessage = async ({ data }) => {
      const b = typeof data === 'string' ? new TextEncoder().encode(data) : new Uint8Array(data);
      const t = b[0];
      if (t === 0x45) dc.send(b);
      else if (t === 0x42) { bulk += b.length; hash.update(b); }
      else if (t === 0x5a) {
        const n = bulk, h = hash; bulk = 0; hash = sha256();
        dc.send('R' + n + ' ' + await h.hex());
      }
      else if (t === 0x43) dc.close();
      else if (t === 0x53) {
        let left = parseInt(new TextDecoder().decode(b.slice(1)));
        const chunk = pattern(16384, 0x42);
        while (left > 0) {
          // Polled: not every stack fires bufferedamountlow.
          while (dc.bufferedAmount > HWM) await new Promise(r => setTimeout(r, 2));
          dc.send(chunk); left -= chunk.length;
        }
        dc.send('Z');
      }
    };
  }
  const api = { pattern, serve };
  if (typeof module !== 'undefined') module.exports = api; else root.channel = api;
})(this);
