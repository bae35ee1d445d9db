// What the runner setup asks the cloud about its own token, beside the person's cloud
// client: who a bearer token is, asked with that token alone.
export type TokenCheck = (token: string) => Promise<{ status: number; organization_uuid: string | null }>;
