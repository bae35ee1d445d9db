// The organization's apps and sites.
import { appEntries, texts, ToolFailure, type AppEntry } from "../state";
import type { CloudApi, Tool } from "./tool";

/** Apps and sites together; when neither can be read, a failure or (for search) none. */
export async function apps(api: CloudApi, failWhenUnreadable = true): Promise<AppEntry[]> {
  const [found, sites] = await Promise.allSettled([
    api.op("identity.app.query", { limit: 200, offset: 0 }),
    api.op("apphost.site.list", { limit: 200, offset: 0 }),
  ]);
  if (found.status === "rejected" && sites.status === "rejected") {
    if (failWhenUnreadable) throw new ToolFailure(texts.appsUnreadable);
    return [];
  }
  return appEntries(
    found.status === "fulfilled" ? (found.value.apps ?? []) : [],
    sites.status === "fulfilled" ? (sites.value.sites ?? []) : [],
  );
}

export const listApps: Tool = async (_args, { api }) => ({ apps: await apps(api) });
