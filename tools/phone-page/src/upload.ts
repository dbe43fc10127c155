// Uploads one file to the host: "file:upload" announces it, the host accepts (with the offset of a partial file it
// already holds) or reports a name conflict, the bytes follow as binary messages, "file-complete" closes the run
// and the host's "file-ack" gives the result.
import { Link, Message } from './link';

export type ConflictChoice = 'skip' | 'rename' | 'overwrite';

export interface UploadOptions {
  subPath: string;
  share?: string;
  onConflict: (m: Message) => Promise<ConflictChoice>;
  onProgress: (sent: number, size: number) => void;
}

const CHUNK = 64 * 1024;
const MAX_BUFFERED = 1 << 20;

export async function upload(link: Link, file: File, o: UploadOptions): Promise<Message> {
  const requestId = `up-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 8)}`;
  const fileName = file.name;
  const ours = (m: Message) => m.fileName === fileName && (m.requestId === undefined || m.requestId === null || m.requestId === requestId);
  const request: Record<string, unknown> = { type: 'file:upload', fileName, fileSize: file.size, requestId, subPath: o.subPath, wantProgress: true };
  if (o.share) request.share = o.share;

  const answers = new Set(['file:accept', 'file:conflict', 'file-ack']);
  let answer = link.waitFor((m) => answers.has(String(m.type)) && ours(m));
  link.send(request);
  let reply = await answer;

  if (reply.type === 'file:conflict') {
    const choice = await o.onConflict(reply);
    if (choice === 'skip') {
      const ack = link.waitFor((m) => m.type === 'file-ack' && ours(m));
      link.send({ type: 'file:conflict-resolve', fileName, requestId, action: 'skip' });
      link.send({ type: 'file-complete', fileName, requestId });
      return ack;
    }
    answer = link.waitFor((m) => (m.type === 'file:accept' || m.type === 'file-ack') && ours(m));
    link.send({ type: 'file:conflict-resolve', fileName, requestId, action: choice });
    reply = await answer;
  }
  if (reply.type === 'file-ack') return reply;

  const offset = Number.isInteger(reply.offset) && (reply.offset as number) > 0 ? (reply.offset as number) : 0;
  for (let pos = offset; pos < file.size;) {
    const end = Math.min(pos + CHUNK, file.size);
    const bytes = await file.slice(pos, end).arrayBuffer();
    await link.drain(MAX_BUFFERED);
    link.sendBinary(bytes);
    pos = end;
    o.onProgress(pos, file.size);
  }
  await link.drain(0);
  const ack = link.waitFor((m) => m.type === 'file-ack' && ours(m), 120000);
  link.send({ type: 'file-complete', fileName, requestId });
  return ack;
}
