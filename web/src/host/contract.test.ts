// @vitest-environment node
import { describe, expect, it } from "vitest";
import { declaredNames, disagreements, memoryProgram, projectProgram, type ContractList } from "../test/contract";
import list from "./contract.json";

const path = (relative: string) => decodeURIComponent(new URL(relative, import.meta.url).pathname);

describe("the host–page contract", () => {
  it("declares exactly the commands and events of the list the host is checked against", () => {
    const program = projectProgram(path("../../tsconfig.json"));
    const declared = declaredNames(program, path("./contract.ts"));
    expect(disagreements(declared, list)).toEqual([]);
    // The compiler did see the features' augmentations, not only the shell's own members.
    expect(declared.commands).toContain("acp_start");
    expect(declared.events).toContain("mcp://call");
  }, 120_000);

  describe("on a fixture", () => {
    const contract = `
      export interface HostCommands { secure_get: { args: {}; result: string | null } }
      export interface HostRawCommands { save_download: { headers: {}; result: string | null } }
      export interface HostEvents { navigate: string }
    `;
    const feature = (members: string) => `
      declare module "../host/contract" { ${members} }
      export {};
    `;
    const declared = (members: string) =>
      declaredNames(
        memoryProgram({ "/f/host/contract.ts": contract, "/f/agents/commands.ts": feature(members) }),
        "/f/host/contract.ts",
      );
    const fixtureList: ContractList = {
      commands: ["acp_start", "save_download", "secure_get"],
      events: ["acp://exit", "navigate"],
      hostOnly: { window_info: "the window test's" },
    };
    const agreeing = `
      interface HostCommands { acp_start: { args: {}; result: string } }
      interface HostEvents { "acp://exit": null }
    `;

    it("agrees when a feature's augmentation brings the rest", () => {
      expect(declared(agreeing)).toEqual({
        commands: ["acp_start", "save_download", "secure_get"],
        events: ["acp://exit", "navigate"],
      });
      expect(disagreements(declared(agreeing), fixtureList)).toEqual([]);
    });

    it.each([
      [
        "a command declared for the page only",
        `interface HostCommands { acp_start: { args: {}; result: string }; acp_stop: { args: {}; result: null } }
         interface HostEvents { "acp://exit": null }`,
        "command `acp_stop` is declared for the page but not in the list",
      ],
      [
        "a command the page does not declare",
        `interface HostEvents { "acp://exit": null }`,
        "command `acp_start` is in the list but the page's contract does not declare it",
      ],
      [
        "a host-only command declared for the page",
        `interface HostCommands { acp_start: { args: {}; result: string }; window_info: { args: {}; result: null } }
         interface HostEvents { "acp://exit": null }`,
        "command `window_info` is declared for the page but listed as the host's own",
      ],
      [
        "an event declared for the page only",
        `interface HostCommands { acp_start: { args: {}; result: string } }
         interface HostEvents { "acp://exit": null; "acp://message": null }`,
        "event `acp://message` is declared for the page but not in the list",
      ],
      [
        "an event the page does not declare",
        `interface HostCommands { acp_start: { args: {}; result: string } }`,
        "event `acp://exit` is in the list but the page's contract does not declare it",
      ],
    ])("fails on %s", (_, members, expected) => {
      expect(disagreements(declared(members), fixtureList)).toEqual([expected]);
    });
  });
});
