// What the loopback platforms share: the tests wait on what the plug-in did,
// checked after every call it makes, never on a fixed sleep.

export class FakePlatform {
  constructor(name) {
    this.name = name;
    this.calls = [];
    this.waiters = new Set();
  }

  changed() {
    for (const waiter of [...this.waiters])
      if (waiter.check()) {
        this.waiters.delete(waiter);
        waiter.done();
      }
  }

  // Resolves once `check()` holds.
  until(check, ms = 60_000, what = `the fake ${this.name}`) {
    if (check()) return Promise.resolve();
    return new Promise((done, fail) => {
      const timer = setTimeout(() => {
        this.waiters.delete(waiter);
        fail(new Error(`timed out waiting for ${what}; calls: ${JSON.stringify(this.calls.slice(-15))}`));
      }, ms);
      const waiter = { check, done: () => (clearTimeout(timer), done()) };
      this.waiters.add(waiter);
    });
  }
}
