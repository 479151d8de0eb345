// The project screen's decisions: when the folder chooser gives way to a typed path, and the
// order changes that move one project.
import { ApiError } from "../api/http";
import type { ProjectView } from "../api/types";

// The chooser refuses remote callers (403) and is missing on machines without one (503); both
// leave typing the path as the way in. Other failures are errors to show.
export function chooserUnavailable(err: unknown): boolean {
  return err instanceof ApiError && (err.status === 403 || err.status === 503);
}

// The order changes that move the project at index from to index to of the listed order: every
// project whose position changes gets its new index, so equal orders are made distinct as well.
export function reorderPatches(projects: ProjectView[], from: number, to: number): { id: string; order: number }[] {
  if (from < 0 || from >= projects.length || to < 0 || to >= projects.length || from === to) return [];
  const moved = [...projects];
  const [p] = moved.splice(from, 1);
  moved.splice(to, 0, p);
  return moved.flatMap((q, i) => (q.order === i ? [] : [{ id: q.id, order: i }]));
}
