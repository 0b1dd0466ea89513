import { useEffect } from "react";
import { useNavigate } from "react-router";
import { RingSpinner } from "../components/ui/spinner";
import { invoke } from "../lib/ipc";

export function StartScreen() {
  const navigate = useNavigate();

  useEffect(() => {
    // A rejected check leaves the spinner turning: there is nothing to show.
    invoke<boolean>("check_auth_command").then(
      (signedIn) => navigate(signedIn === true ? "/certificados" : "/login", { replace: true }),
      () => {},
    );
  }, [navigate]);

  return (
    <div className="flex h-screen items-center justify-center">
      <RingSpinner className="size-6" />
    </div>
  );
}
