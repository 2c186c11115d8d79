import type { ReactNode } from "react";
import { Navigate, Route, Routes } from "react-router-dom";

import { useServices } from "../services";
import { MainLayout } from "../screens/layout/MainLayout";
import { WelcomePane } from "../screens/welcome/WelcomePane";
import { OnboardingScreen } from "../screens/onboarding/OnboardingScreen";
import { ProfileSettings } from "../screens/settings/ProfileSettings";
import { ChatRoute } from "../screens/conversation/ChatRoute";

/** Shows its content only while an identity key is loaded; else back to "/". */
export function RequireIdentity({ children }: { children?: ReactNode }) {
  const { keys } = useServices();
  if (!keys.hasPrivateKey()) return <Navigate to="/" replace />;
  return <>{children}</>;
}

function RootRoute() {
  const { keys } = useServices();
  if (keys.hasPrivateKey()) return <Navigate to="/chat" replace />;
  return <OnboardingScreen />;
}

/** The route table of the ready state. */
export function AppRoutes() {
  return (
    <Routes>
      <Route path="/" element={<RootRoute />} />
      <Route
        path="/chat"
        element={
          <RequireIdentity>
            <MainLayout />
          </RequireIdentity>
        }
      >
        <Route index element={<WelcomePane />} />
        <Route path="settings" element={<ProfileSettings />} />
        <Route path=":chatId" element={<ChatRoute />} />
      </Route>
    </Routes>
  );
}
