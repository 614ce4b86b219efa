// The npm socket.io 4.x server with its default settings, and one route, POST /emit, that
// broadcasts its JSON body as a "new_lap" event to every client of "/" and then answers.
// Usage: node node_socketio.js [port]; prints the port it listens on.
'use strict';
const http = require('http');
const { Server } = require('socket.io');

const server = http.createServer((req, res) => {
  if (req.method === 'POST' && req.url === '/emit') {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      io.emit('new_lap', JSON.parse(Buffer.concat(chunks).toString()));
      res.writeHead(200, { 'Content-Length': 0 });
      res.end();
    });
  } else if (!req.url.startsWith('/socket.io')) {
    res.writeHead(404, { 'Content-Length': 0 });
    res.end();
  }
});
const io = new Server(server);
server.keepAliveTimeout = 30000;
server.listen(Number(process.argv[2] || 0), '127.0.0.1', () => {
  console.log(server.address().port);
});
