import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";

afterEach(() => cleanup());

// jsdom lays nothing out and has no scrolling into view; the page calls it after a failure.
Element.prototype.scrollIntoView ??= () => {};
