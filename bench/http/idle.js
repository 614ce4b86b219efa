// Opens N keep-alive connections, sends one request on each, reads the answers, prints
// "ready" and keeps the connections open (idle) until stdin closes.
'use strict';
const net = require('net');

const [port, count] = [Number(process.argv[2]), Number(process.argv[3])];
const request = 'GET /api/v2/bench HTTP/1.1\r\nHost: x\r\n\r\n';
const sockets = [];
let answered = 0;
for (let i = 0; i < count; i++) {
  const s = net.connect(port, '127.0.0.1', () => s.write(request));
  let seen = '';
  s.on('data', (d) => {
    if (seen === null) return;
    seen += d.toString('latin1');
    if (seen.includes('\r\n\r\n')) {
      seen = null;
      if (++answered === count) console.log('ready');
    }
  });
  s.on('error', (e) => {
    console.error(e.message);
    process.exit(1);
  });
  sockets.push(s);
}
process.stdin.resume();
process.stdin.on('end', () => {
  for (const s of sockets) s.destroy();
  process.exit(0);
});
