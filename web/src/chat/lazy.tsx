// The Chat section's entry: the chat screen and its cryptography load when the section
// is first opened, not with the window.
import type { ComponentType } from "preact";
import { lazySection } from "../ui/lazy_section";

export const ChatSection = lazySection(
  () => import("./screen").then((m): ComponentType => () => <m.ChatScreen />),
  "The chat",
  "Loading the chat…",
);
