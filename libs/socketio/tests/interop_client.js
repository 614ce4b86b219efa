// One socket.io-client 4.x session against the server under test. Reports each step as
// one line on standard output; gives up after 15 s.
//   node interop_client.js <port> websocket|polling|upgrade|reconnect|admin
"use strict";
const { io } = require("socket.io-client");

const [port, mode] = process.argv.slice(2);
const url = `http://127.0.0.1:${port}`;
const say = (...parts) => console.log(parts.join(" "));
const giveUp = setTimeout(() => {
  say("timeout");
  process.exit(1);
}, 15000);

const transports = { websocket: ["websocket"], polling: ["polling"], upgrade: ["polling", "websocket"] }[mode] || [
  "websocket",
];
const options = { transports, reconnectionDelay: 100, reconnectionDelayMax: 200 };

function finish(socket) {
  clearTimeout(giveUp);
  socket.close();
  process.exit(0);
}

if (mode === "admin") {
  const socket = io(`${url}/admin`, options);
  socket.on("connect", () => {
    say("connected");
    process.exit(1);
  });
  socket.on("connect_error", (err) => {
    say("connect_error", JSON.stringify(err.message));
    finish(socket);
  });
} else {
  const socket = io(url, options);
  let joins = 0;
  socket.on("connect", () => {
    joins += 1;
    const report = () => say("joined", joins, socket.io.engine.transport.name);
    if (mode === "upgrade" && socket.io.engine.transport.name === "polling") {
      socket.io.engine.once("upgrade", report);
    } else {
      report();
    }
  });
  socket.on("disconnect", (reason) => say("disconnect", reason));
  socket.on("connect_error", (err) => say("connect_error", JSON.stringify(err.message)));
  socket.onAny((name, ...args) => {
    say("event", name, JSON.stringify(args));
    if (mode !== "reconnect" || joins >= 2) finish(socket);
  });
}
