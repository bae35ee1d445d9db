// What the Connections screen asks of the cloud and the host.
import type { Connection } from "../cloud/api";
import type { Cloud } from "../cloud/client";
import { invoke } from "../host";
import type { ConnectionsData } from "./state";

export async function loadConnections(cloud: Cloud): Promise<ConnectionsData> {
  const [list, organization] = await Promise.all([cloud.op("connection.list", {}), cloud.op("identity.organization.get", {})]);
  return { connections: list.connections, role: organization.role };
}

export async function listConnections(cloud: Cloud): Promise<Connection[]> {
  return (await cloud.op("connection.list", {})).connections;
}

/** Opens the service's connection page in the person's browser; the service completes it there. */
export async function reconnect(cloud: Cloud, connectionUuid: string): Promise<void> {
  const { url } = await cloud.op("connection.reconnect", { connection_uuid: connectionUuid });
  await invoke("opener_open_url", { url });
}

export async function disconnect(cloud: Cloud, connectionUuid: string): Promise<Connection> {
  return (await cloud.op("connection.disconnect", { connection_uuid: connectionUuid })).connection;
}
