import type { Plugin } from "vite";

/** The page's plugin writes the notice; the worker's only collects what the workers bundle. */
export function thirdPartyNotices(): { page: Plugin; worker: Plugin };
