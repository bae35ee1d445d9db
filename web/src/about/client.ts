// What the About page reads from the host, and the licence notice from the page's files.
import type { AppInfo } from "../general/commands";
import "../general/commands";
import { invoke, type CloudSettings } from "../host";

export const noticePath = "/third-party-notices.txt";
const logFileName = "tessavel-quorvan.log";

export async function loadAbout(): Promise<{ app: AppInfo; cloud: CloudSettings }> {
  const [app, cloud] = await Promise.all([invoke("app_info", {}), invoke("cloud_settings", {})]);
  return { app, cloud };
}

export async function loadNotice(): Promise<string> {
  const answer = await fetch(noticePath);
  if (!answer.ok) throw new Error(`The licence notice could not be read (HTTP ${answer.status}).`);
  return answer.text();
}

/** Shows the log folder in the file manager, with the current log selected when there is one. */
export async function openLogFolder(folder: string): Promise<void> {
  try {
    await invoke("opener_reveal", { path: `${folder}/${logFileName}` });
  } catch {
    await invoke("opener_reveal", { path: folder });
  }
}
