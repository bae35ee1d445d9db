// Every operation of the cloud API, by name. The type demands one handler per entry of the
// shared operation map, so adding an operation there without serving it fails to compile.

import type { Handlers } from "./context";
import { chatOperations } from "./chat";
import { connectionOperations } from "./connections";
import { contentOperations } from "./content";
import { decisionOperations } from "./decisions";
import { organizationOperations } from "./organization";
import { overviewOperations } from "./overview";
import { runOperations } from "./runs";
import { runnerOperations } from "./runners";
import { tokenOperations } from "./tokens";

export const operations: Handlers = {
  ...decisionOperations,
  ...runOperations,
  ...contentOperations,
  ...tokenOperations,
  ...runnerOperations,
  ...overviewOperations,
  ...chatOperations,
  ...organizationOperations,
  ...connectionOperations,
};
