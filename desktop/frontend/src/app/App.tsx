import { lazy, Suspense, useEffect, useState } from "react";
import { commands } from "../lib/commands";
import { MainView } from "./MainView";
import { Splash } from "./Splash";

const Onboarding = lazy(() => import("../onboarding/index"));

export function App() {
  const [path, setPath] = useState(() => window.location.pathname);
  const [ready, setReady] = useState(false);

  useEffect(() => {
    const follow = () => setPath(window.location.pathname);
    window.addEventListener("popstate", follow);
    return () => window.removeEventListener("popstate", follow);
  }, []);

  useEffect(() => {
    let alive = true;
    // Whatever it answers, the window goes on.
    commands
      .checkSelectedLaunchEntry()
      .catch(() => undefined)
      .finally(() => {
        if (alive) setReady(true);
      });
    return () => {
      alive = false;
    };
  }, []);

  if (!ready) return <Splash />;
  if (path === "/onboarding") {
    return (
      <Suspense fallback={<Splash />}>
        <Onboarding />
      </Suspense>
    );
  }
  return <MainView />;
}
