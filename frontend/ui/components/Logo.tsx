import logoUrl from "../assets/zelvor.svg";

/** The Zelvor logo at one of the design's sizes. */
export function Logo({ size, className = "" }: { size: 96 | 120 | 144; className?: string }) {
  return <img className={`logo logo-${size} ${className}`.trim()} src={logoUrl} alt="Zelvor" draggable={false} />;
}
