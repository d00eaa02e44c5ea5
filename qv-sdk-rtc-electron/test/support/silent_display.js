'use strict';
// A display that never answers: a listener on 127.0.0.1 at port 6000 + N,
// which DISPLAY=127.0.0.1:N reaches over TCP. It accepts every connection and
// never writes, as a hung X server would; close() ends the connections, so a
// client still waiting for the set-up reply sees its connection end.
const net = require('node:net');

const FIRST_DISPLAY = 100;
const LAST_DISPLAY = 1000;
const X11_TCP_PORT_BASE = 6000;

function listenOn(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(null));
    server.listen({ port, host: '127.0.0.1', exclusive: true }, () => resolve(server));
  });
}

// Listens on the first free display number from 100 on.
async function startSilentDisplay() {
  for (let n = FIRST_DISPLAY; n < LAST_DISPLAY; n += 1) {
    const server = await listenOn(X11_TCP_PORT_BASE + n);
    if (!server) continue;
    const sockets = new Set();
    let connected;
    const firstConnection = new Promise((resolve) => { connected = resolve; });
    server.on('connection', (socket) => {
      socket.on('error', () => {});
      sockets.add(socket);
      connected();
    });
    return {
      display: `127.0.0.1:${n}`,
      // Resolves once a client has connected (its set-up request goes unanswered).
      firstConnection,
      accepted: () => sockets.size,
      close: () => new Promise((done) => {
        for (const socket of sockets) socket.destroy();
        server.close(() => done());
      }),
    };
  }
  throw new Error('no free display number');
}

module.exports = { startSilentDisplay };
