'use strict';
// Waiting on conditions with deadlines: a test that never sees its condition
// fails instead of hanging.

function waitFor(predicate, timeoutMs = 10000, what = 'condition') {
  const deadline = Date.now() + timeoutMs;
  return new Promise((resolve, reject) => {
    const poll = () => {
      let value;
      try {
        value = predicate();
      } catch (err) {
        reject(err);
        return;
      }
      if (value) {
        resolve(value);
      } else if (Date.now() > deadline) {
        reject(new Error(`timed out after ${timeoutMs} ms waiting for ${what}`));
      } else {
        setTimeout(poll, 5);
      }
    };
    poll();
  });
}

// Lets the event loop run for a while (to show that nothing more arrives);
// never used to wait for something that should happen.
function settle(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

module.exports = { waitFor, settle };
