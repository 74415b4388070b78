// The message text renderer: the Markdown subset of ./markdown drawn as elements, with file paths
// turned into buttons that open the file. Links other than web, mail and telephone stay text.
import { Fragment, memo, useMemo, type ReactNode } from 'react';
import { useLanguage } from '../i18n';
import { isFileReference, isPathLike, isSafeLink, linkPaths, parseBlocks, parseInline, type Block } from './markdown';
import { useCopied } from '../lib/useCopied';
import { openFileReference } from './openFile';
import './message.css';

export interface MessageTextProps {
  text: string;
  streaming?: boolean;
  workspacePath?: string | null;
  /** Replaces the default opener (the inspector's files tab). */
  onOpenFile?: (reference: string) => void;
}

type Opener = (reference: string) => void;

export function FileButton({ reference, label, onOpen }: { reference: string; label?: string; onOpen?: Opener }) {
  const { t } = useLanguage();
  return (
    <button
      type="button"
      className="md-file"
      title={t('openInEditor')}
      aria-label={`${t('openInEditor')}: ${reference}`}
      data-testid="file-reference"
      onClick={(e) => {
        e.stopPropagation();
        e.preventDefault();
        if (onOpen) onOpen(reference);
        else void openFileReference(reference);
      }}
    >
      {label ?? reference}
    </button>
  );
}

function withPaths(text: string, onOpen: Opener | undefined, keyBase: string): ReactNode[] {
  return linkPaths(text).map((piece, i) =>
    piece.type === 'file' ? (
      <FileButton key={`${keyBase}-${i}`} reference={piece.text} onOpen={onOpen} />
    ) : (
      <Fragment key={`${keyBase}-${i}`}>{piece.text}</Fragment>
    ),
  );
}

export function InlineText({ text, onOpen }: { text: string; onOpen?: Opener }) {
  const pieces = parseInline(text);
  return (
    <>
      {pieces.map((p, i) => {
        const key = `i${i}`;
        switch (p.type) {
          case 'bold':
            return <strong key={key}>{withPaths(p.text, onOpen, key)}</strong>;
          case 'emphasis':
            return <em key={key}>{withPaths(p.text, onOpen, key)}</em>;
          case 'code':
            return (
              <code key={key} className="md-inline-code">
                {isFileReference(p.text) ? <FileButton reference={p.text} onOpen={onOpen} /> : p.text}
              </code>
            );
          case 'link':
            if (isFileReference(p.target) || isPathLike(p.target)) {
              return <FileButton key={key} reference={p.target} label={p.label} onOpen={onOpen} />;
            }
            if (isSafeLink(p.target)) {
              return (
                <a key={key} href={p.target.trim()} target="_blank" rel="noopener noreferrer" className="md-link">
                  {p.label}
                </a>
              );
            }
            // Any other scheme (javascript:, file:, data:, …) is shown, never followed.
            return (
              <span key={key} className="md-link-text" title={p.target}>
                {p.label}
              </span>
            );
          default:
            return <Fragment key={key}>{withPaths(p.text, onOpen, key)}</Fragment>;
        }
      })}
    </>
  );
}

function CodeBlock({ language, code }: { language: string; code: string }) {
  const { t } = useLanguage();
  const [copied, copy] = useCopied();
  return (
    <div className="md-code" data-testid="code-block">
      <div className="md-code-bar">
        <span>{language || t('code')}</span>
        <button type="button" onClick={() => copy(code)}>
          {copied ? t('copied') : t('copy')}
        </button>
      </div>
      <pre>
        <code>{code}</code>
      </pre>
    </div>
  );
}

function BlockView({ block, onOpen }: { block: Block; onOpen?: Opener }) {
  switch (block.type) {
    case 'code':
      return <CodeBlock language={block.language} code={block.code} />;
    case 'heading': {
      const level = Math.min(block.level + 2, 6);
      const Tag = `h${level}` as 'h3';
      return (
        <Tag className="md-heading">
          <InlineText text={block.text} onOpen={onOpen} />
        </Tag>
      );
    }
    case 'list': {
      const items = block.items.map((item, i) => (
        <li key={i}>
          <InlineText text={item} onOpen={onOpen} />
        </li>
      ));
      return block.ordered ? <ol className="md-list">{items}</ol> : <ul className="md-list">{items}</ul>;
    }
    case 'table':
      return (
        <div className="md-table-wrap">
          <table className="md-table">
            <thead>
              <tr>
                {block.header.map((cell, i) => (
                  <th key={i}>
                    <InlineText text={cell} onOpen={onOpen} />
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {block.rows.map((row, r) => (
                <tr key={r}>
                  {row.map((cell, i) => (
                    <td key={i}>
                      <InlineText text={cell} onOpen={onOpen} />
                    </td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      );
    case 'quote':
      return (
        <blockquote className="md-quote">
          <BrokenLines lines={block.lines} onOpen={onOpen} />
        </blockquote>
      );
    default:
      return (
        <p className="md-paragraph">
          <BrokenLines lines={block.lines} onOpen={onOpen} />
        </p>
      );
  }
}

/** A paragraph's or quote's lines, each kept on its own line. */
function BrokenLines({ lines, onOpen }: { lines: readonly string[]; onOpen?: Opener }) {
  return lines.map((line, i) => (
    <Fragment key={i}>
      {i > 0 && <br />}
      <InlineText text={line} onOpen={onOpen} />
    </Fragment>
  ));
}

export const MessageText = memo(function MessageText({ text, streaming = false, onOpenFile }: MessageTextProps) {
  const blocks = useMemo(() => parseBlocks(text), [text]);
  return (
    <div className="md" data-testid="message-text">
      {blocks.map((block, i) => (
        <BlockView key={i} block={block} onOpen={onOpenFile} />
      ))}
      {streaming && <span className="md-cursor" aria-hidden="true" data-testid="stream-cursor" />}
    </div>
  );
});

export default MessageText;
