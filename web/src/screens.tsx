// Which screen fills the content area for each section. A feature adds its screen here
// (one line); sections without one show their title and an empty state. Sections whose
// code is large load it when first opened.
import type { ComponentType } from "preact";
import { AppsScreen } from "./apps/screen";
import { ActivityScreen } from "./decisions/activity";
import { DecisionsScreen } from "./decisions/screen";
import { OverviewScreen } from "./overview/screen";
import type { SectionId } from "./sections";
import { SettingsScreen } from "./settings/screen";
import { lazySection, reloadToRetry } from "./ui/lazy_section";
import { WorkflowsScreen } from "./workflows/screen";

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

// The Coding screen brings its Markdown renderer and sanitizer.
const CodingScreen = lazySection(() => import("./agents/screen").then((m) => m.default), {
  failed: (error) => `The Coding screen couldn’t load: ${errorText(error)}`,
});
// The chat brings its cryptography.
const ChatScreen = lazySection(() => import("./chat/screen").then((m): ComponentType => () => <m.ChatScreen />), {
  loading: "Loading the chat…",
  failed: reloadToRetry("The chat"),
});
const RunnersScreen = lazySection(() => import("./runner/screen").then((m) => m.RunnersScreen), { failed: String });
const OrganizationScreen = lazySection(() => import("./organization/screen").then((m) => m.OrganizationScreen), {
  failed: reloadToRetry("The organization"),
});
const ConnectionsScreen = lazySection(() => import("./connections/screen").then((m) => m.ConnectionsScreen), {
  failed: reloadToRetry("Connections"),
});

export const screens: Partial<Record<SectionId, ComponentType>> = {
  overview: OverviewScreen,
  decisions: DecisionsScreen,
  activity: ActivityScreen,
  workflows: WorkflowsScreen,
  apps: AppsScreen,
  runners: RunnersScreen,
  settings: SettingsScreen,
  coding: CodingScreen,
  agents: CodingScreen,
  chat: ChatScreen,
  organization: OrganizationScreen,
  connections: ConnectionsScreen,
};
