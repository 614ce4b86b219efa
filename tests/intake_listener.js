// Socket.IO clients for the intake's end-to-end tests and the benchmarks.
//
//   node intake_listener.js <url> <clients> [lines|count] [first] [polling|websocket]
//
// Connects <clients> clients, numbered from <first> (default 0), to namespace "/" and prints
//   {"ready":true}                                     once every client has joined
//   {"client":0,"event":"new_lap","data":{...}}        for each event a client receives (lines)
//   {"counts":[n0,n1,...]}                             on end of stdin (count)
// Every line is one JSON value. Exits when stdin ends. With a transport named, every client
// uses it alone; without, client 0 uses WebSocket only, client 1 long-polling only, and the
// others what the client library chooses (long-polling, then an upgrade).
const { io } = require('socket.io-client');

const url = process.argv[2];
const clients = Number(process.argv[3] || 1);
const mode = process.argv[4] || 'lines';
const first = Number(process.argv[5] || 0);
const only = process.argv[6] || '';
const counts = new Array(clients).fill(0);
const sockets = [];
let joined = 0;

function print(value) {
  process.stdout.write(JSON.stringify(value) + '\n');
}

for (let i = 0; i < clients; i++) {
  const n = first + i;
  const transports = only ? [only] : n === 0 ? ['websocket'] : n === 1 ? ['polling'] : undefined;
  const socket = io(url, { transports, reconnection: false, forceNew: true });
  socket.on('connect', () => {
    if (++joined === clients) print({ ready: true });
  });
  socket.on('connect_error', (err) => print({ client: i, error: String(err && err.message) }));
  socket.on('disconnect', (reason) => {
    if (reason !== 'io client disconnect') print({ client: i, disconnected: reason });
  });
  socket.onAny((event, ...args) => {
    counts[i]++;
    if (mode === 'lines') print({ client: i, event, data: args.length === 1 ? args[0] : args });
  });
  sockets.push(socket);
}

process.stdin.resume();
process.stdin.on('end', () => {
  if (mode === 'count') print({ counts });
  for (const s of sockets) s.close();
  process.exit(0);
});
