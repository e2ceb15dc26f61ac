// Waiting for what the page loads on first use (a screen, the confirmation dialog): on a busy
// machine the test environment's first import of such a module takes seconds, far beyond
// testing-library's default second.

export const MODULE_WAIT = { timeout: 30_000 };
