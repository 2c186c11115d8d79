import { useContext, useSyncExternalStore } from "react";

import { ConnectivityContext, offlineSign, type ConnectivityService } from "../../app/connectivity";

const NONE = () => () => {};

function useConnectivity(service: ConnectivityService | null) {
  return useSyncExternalStore(service ? service.subscribe : NONE, () => service?.get() ?? null);
}

/** "Offline: ..." while no relay of the user's is connected, naming Tor when it is the cause. */
export function OfflineSign({ className = "" }: { className?: string }) {
  const service = useContext(ConnectivityContext);
  const state = useConnectivity(service);
  const sign = state ? offlineSign(state) : null;
  if (!sign) return null;
  return (
    <span className={`zv-offline ${className}`.trim()} role="status" title={sign.tooltip} data-testid="offline-sign">
      {sign.text}
    </span>
  );
}
