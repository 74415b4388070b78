// The pull-request view's data: the list for the chosen filter as the GitHub program gives it, the
// local search over it, the chosen pull request's detail, and opening one in the browser.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorSentence } from '../i18n/errors';
import { getUiStore } from '../state/store';
import { scmApi } from './api';
import { parsePrList, parsePrView, prMatches, type PullRequest, type PullRequestDetail } from './logic';

export type PrFilter = 'all' | 'review' | 'mine';

export function usePullRequests(folder: string) {
  const [filter, setFilter] = useState<PrFilter>('all');
  const [list, setList] = useState<PullRequest[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [search, setSearch] = useState('');
  const [selected, setSelected] = useState<number | null>(null);
  const [detail, setDetail] = useState<PullRequestDetail | null>(null);
  const [detailError, setDetailError] = useState<string | null>(null);
  const generation = useRef(0);

  const load = useCallback(async () => {
    const mine = ++generation.current;
    setList([]);
    setLoading(true);
    try {
      const reply = await scmApi.prList(folder, filter);
      if (mine !== generation.current) return;
      setList(parsePrList(reply));
      setError(null);
    } catch (e) {
      if (mine !== generation.current) return;
      setList([]);
      setSelected(null);
      setError(errorSentence(e));
    } finally {
      if (mine === generation.current) setLoading(false);
    }
  }, [folder, filter]);

  useEffect(() => {
    void load();
  }, [load]);

  useEffect(() => {
    setDetail(null);
    setDetailError(null);
    if (selected === null) return;
    let live = true;
    scmApi
      .prView(folder, selected)
      .then((reply) => {
        if (!live) return;
        try {
          setDetail(parsePrView(reply));
        } catch (e) {
          setDetailError(errorSentence(e));
        }
      })
      .catch((e: unknown) => live && setDetailError(errorSentence(e)));
    return () => {
      live = false;
    };
  }, [folder, selected]);

  const open = async (url: string) => {
    try {
      await scmApi.openAddress(url);
    } catch (e) {
      getUiStore().getState().notify('error', errorSentence(e));
    }
  };

  return {
    filter,
    setFilter,
    search,
    setSearch,
    loading,
    error,
    rows: list.filter((pr) => prMatches(pr, search)),
    reload: () => void load(),
    selected,
    setSelected,
    detail,
    detailError,
    open,
  };
}
