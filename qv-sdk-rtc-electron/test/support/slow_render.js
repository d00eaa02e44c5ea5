'use strict';
// Remote frames into render functions that are slower than the frames: the
// render function busy-waits, so it is slower whatever the code under test
// assumes. Measured without wall-clock bounds: how many render calls ran back
// to back without the event loop's 1 ms timer getting a turn, which frames
// each user received, and the process's peak memory.
const fs = require('node:fs');

function busyWait(ms) {
  const until = process.hrtime.bigint() + BigInt(Math.round(ms * 1e6));
  while (process.hrtime.bigint() < until) { /* slower than the frames */ }
}

function statusKb(field) {
  const m = new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(fs.readFileSync('/proc/self/status', 'utf8'));
  return m ? Number(m[1]) : NaN;
}

// users, renderMs, fps (per user), frames (per user), bytes (padding of each
// frame's text), throws (the render function throws after its work). Each
// frame's text starts with its index within its user.
// The objects stay reachable until the process or Worker ends (a collected
// object's frames stop).
const kept = [];

async function slowRemote(h, { users, renderMs, fps, frames, bytes = 0, throws = false }) {
  const obj = new h.LumoraRtcObjectWrap();
  kept.push(obj);
  let ticks = 0;
  let rendersSinceTick = 0;
  let maxRendersWithoutTick = 0;
  const timer = setInterval(() => {
    ++ticks;
    rendersSinceTick = 0;
  }, 1);
  const received = Array.from({ length: users }, () => []);
  let renders = 0;
  for (let u = 0; u < users; ++u) {
    obj.setRemoteVideoRenderCallback(0, `user${u}`, (user, type, w, height, ts, rotation, flag, data) => {
      received[u].push(parseInt(data, 10));
      ++renders;
      ++rendersSinceTick;
      maxRendersWithoutTick = Math.max(maxRendersWithoutTick, rendersSinceTick);
      busyWait(renderMs);
      if (throws) throw new Error('render failed');
    });
  }
  const rssBeforeKb = statusKb('VmRSS');
  const pad = bytes > 0 ? ' '.padEnd(bytes, 'x') : '';
  h.control.startBurst({ threads: users, perThread: frames, ratePerSec: fps * users,
    frame: { target: 'remote', user: 'user$thread', data: `$index${pad}` } });
  // Each user's newest frame is never dropped: once every user has it,
  // nothing older can follow.
  await h.waitFor(() => received.every((r) => r.includes(frames - 1)), 120000, 'every user\'s newest frame');
  await h.waitFor(() => h.control.waitBursts(0), 10000, 'the bursts to end');
  clearInterval(timer);
  return { received, renders, ticks, maxRendersWithoutTick, rssBeforeKb, peakRssKb: statusKb('VmHWM') };
}

module.exports = { busyWait, statusKb, slowRemote };
