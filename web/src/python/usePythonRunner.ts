// The chat view owns the page's one Python runner: started when the view mounts, stopped when it
// goes away. The view stays mounted while the settings are shown, so runs go on there too.
import { useEffect } from "react";
import { PythonRunner } from "./runner";

export function usePythonRunner(): void {
  useEffect(() => {
    const runner = new PythonRunner();
    runner.start();
    return () => runner.stop();
  }, []);
}
