// Which screen fills the content area for each section. A feature adds its screen here
// (one line); sections without one show their title and an empty state.
import type { ComponentType } from "preact";
import { CodingScreen } from "./agents/entry";
import { AppsScreen } from "./apps/screen";
import { ChatSection } from "./chat/lazy";
import { ActivityScreen } from "./decisions/activity";
import { DecisionsScreen } from "./decisions/screen";
import { OverviewScreen } from "./overview/overview";
import { RunnersScreen } from "./runner/screen";
import type { SectionId } from "./sections";
import { SettingsScreen } from "./settings/screen";
import { lazySection } from "./ui/lazy_section";
import { WorkflowsScreen } from "./workflows/screen";

const OrganizationScreen = lazySection(() => import("./organization/screen").then((m) => m.OrganizationScreen), "The organization");
const ConnectionsScreen = lazySection(() => import("./connections/screen").then((m) => m.ConnectionsScreen), "Connections");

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
  chat: ChatSection,
  organization: OrganizationScreen,
  connections: ConnectionsScreen,
};
