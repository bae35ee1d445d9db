// The organization's apps and hosted sites, one entry each.
import type { Cloud } from "../cloud/client";
import { appEntries, type AppEntry } from "../mcp/state";

export async function appsAndSites(cloud: Cloud): Promise<AppEntry[]> {
  const [apps, sites] = await Promise.allSettled([
    cloud.op("identity.app.query", { limit: 200, offset: 0 }),
    cloud.op("apphost.site.list", { limit: 200, offset: 0 }),
  ]);
  if (apps.status === "rejected" && sites.status === "rejected") throw apps.reason;
  return appEntries(apps.status === "fulfilled" ? apps.value.apps : [], sites.status === "fulfilled" ? sites.value.sites : []);
}
