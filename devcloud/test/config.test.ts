// Reading the deployment file the dev cloud takes its ports and client from.

import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { defaultDeploymentFile, readDeployment } from "../src/config";

test("the dev deployment file names the dev cloud's loopback servers", () => {
  assert.deepEqual(readDeployment(defaultDeploymentFile), {
    cloudApiBaseUrl: "http://127.0.0.1:47910",
    workflowApiBaseUrl: "http://127.0.0.1:47911",
    identityBaseUrl: "http://127.0.0.1:47912",
    identityClientId: "quorvan-desktop-dev",
    identityLogoutUri: "http://127.0.0.1:47912/signed-out",
  });
});

test("a deployment file the dev cloud cannot serve is refused with the reason", (t) => {
  const folder = mkdtempSync(join(tmpdir(), "devcloud-config-"));
  t.after(() => rmSync(folder, { recursive: true, force: true }));
  const good = {
    cloud_api_base_url: "http://127.0.0.1:1",
    workflow_api_base_url: "http://127.0.0.1:2",
    identity_base_url: "http://127.0.0.1:3",
    identity_client_id: "c",
    identity_logout_uri: "http://127.0.0.1:3/signed-out",
  };
  const cases: { name: string; text: string; error: RegExp }[] = [
    { name: "not JSON", text: "{", error: /cannot read the deployment file/ },
    { name: "not an object", text: "[]", error: /not a JSON object/ },
    { name: "member missing", text: JSON.stringify({ ...good, identity_client_id: undefined }), error: /"identity_client_id" is missing/ },
    { name: "ftp", text: JSON.stringify({ ...good, cloud_api_base_url: "ftp://127.0.0.1:1" }), error: /"cloud_api_base_url" must be http:\/\/127\.0\.0\.1:<port>/ },
    { name: "https beside http", text: JSON.stringify({ ...good, cloud_api_base_url: "https://127.0.0.1:1" }), error: /must all be http or all https/ },
    { name: "other host", text: JSON.stringify({ ...good, identity_base_url: "http://0.0.0.0:3" }), error: /"identity_base_url" must be/ },
    { name: "no port", text: JSON.stringify({ ...good, workflow_api_base_url: "http://127.0.0.1" }), error: /"workflow_api_base_url" must be/ },
  ];
  for (const entry of cases) {
    const file = join(folder, "deployment.json");
    writeFileSync(file, entry.text);
    assert.throws(() => readDeployment(file), entry.error, entry.name);
  }
});
