import { CircleAlert } from "../icons";

/** A message in the error colours, with the circle-alert icon. */
export function ErrorBox({ message, centered = false }: { message: string; centered?: boolean }) {
  return (
    <div className={centered ? "error-box centered" : "error-box"} role="alert">
      <CircleAlert aria-hidden="true" />
      <span>{message}</span>
    </div>
  );
}
