// Runners: the section's screen, with the runner client it keeps while it shows.
import { useEffect, useMemo, useState } from "preact/hooks";
import { useSession } from "../session";
import { chooseImageArchive, RunnerClient, thisComputer } from "./client";
import { RunnersPage } from "./setup";

export function RunnersScreen() {
  const { cloud } = useSession();
  // The page's client lives as long as the screen; the frame's organization switcher
  // hands it the cloud client of the organization chosen.
  const client = useMemo(() => new RunnerClient({ cloud }), []);
  const [computer, setComputer] = useState<{ platform: string | null; arch: string | null }>({ platform: null, arch: null });

  useEffect(() => {
    void thisComputer().then(setComputer);
    void client.open();
    return () => client.close();
  }, [client]);

  useEffect(() => {
    void client.switchOrganization(cloud);
  }, [client, cloud]);

  return <RunnersPage client={client} platform={computer.platform} arch={computer.arch} chooseArchive={chooseImageArchive} />;
}
