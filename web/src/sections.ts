// The sections of the application frame, in the order the navigation shows them.
export const sections = [
  { id: "overview", title: "Overview" },
  { id: "decisions", title: "Decisions" },
  { id: "activity", title: "Activity" },
  { id: "workflows", title: "Workflows" },
  { id: "agents", title: "Agents" },
  { id: "coding", title: "Coding" },
  { id: "apps", title: "Apps" },
  { id: "runners", title: "Runners" },
  { id: "connections", title: "Connections" },
  { id: "organization", title: "Organization" },
  { id: "chat", title: "Chat" },
  { id: "settings", title: "Settings" },
] as const;

export type SectionId = (typeof sections)[number]["id"];

/** The section a path names, or the overview for anything else. */
export function sectionFromPath(path: string): SectionId {
  const first = path.replace(/^\/+/, "").split("/")[0];
  return sections.find((s) => s.id === first)?.id ?? "overview";
}
