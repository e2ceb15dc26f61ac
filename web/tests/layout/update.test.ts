import { describe, expect, it } from "vitest";
import { showsSoftUpdate, updatePageAddress } from "../../src/layout/update";
import { appConfig } from "../../src/shell/config";

describe("showsSoftUpdate", () => {
  it.each([
    [{ update: "soft", recommendedBuild: 12 }, 0, true],
    [{ update: "soft", recommendedBuild: 12 }, 11, true],
    [{ update: "soft", recommendedBuild: 12 }, 12, false],
    [{ update: "soft", recommendedBuild: 13 }, 12, true],
    [{ update: "soft" }, 0, false],
    [{ update: "force", recommendedBuild: 12 }, 0, false],
  ])("%j with %i put off → %s", (status, dismissed, shown) => {
    expect(showsSoftUpdate(status, dismissed)).toBe(shown);
  });
});

describe("updatePageAddress", () => {
  it.each([
    [false, { update: "force" }, "https://kestrova.app/"],
    [false, { update: "force", storeUrl: "" }, "https://kestrova.app/"],
    [false, { update: "soft", storeUrl: "https://kestrova.app/download" }, "https://kestrova.app/download"],
    [true, { update: "force", storeUrl: "https://kestrova.app/de/download" }, "https://kestrova.app/download"],
  ])("store build %s, %j → %s", (store, status, address) => {
    Object.assign(appConfig, { appStore: store, websiteUrl: "https://kestrova.app" });
    expect(updatePageAddress(status)).toBe(address);
  });
});
