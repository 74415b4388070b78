// Provider failures as the native side words them, told as sentences in both built-in languages.
import { afterEach, describe, expect, it } from 'vitest';
import { setLanguage } from './';
import { providerFailure } from './providerErrors';

// [native text, kind, fixed in the settings, English sentence, Chinese sentence]
const CASES: ReadonlyArray<readonly [string, string, boolean, string, string]> = [
  [
    'provider error: network error: Failed to connect to 127.0.0.1 port 34415 after 0 ms: Couldn\'t connect to server',
    'unreachable',
    true,
    'Dead could not be reached. Check its address in the provider settings and that its server is running.',
    '无法连接 Dead。请在服务商设置中检查它的地址，并确认其服务器正在运行。',
  ],
  [
    'provider error: authentication failed: 401: {"error":{"message":"Incorrect API key provided: sk-****1234.","type":"invalid_request_error","param":null,"code":"invalid_api_key"}}',
    'keyRefused',
    true,
    'Dead refused the API key. Enter a valid key in the provider settings.',
    'Dead 拒绝了 API 密钥。请在服务商设置中填写有效的密钥。',
  ],
  [
    'provider error: rate limited: 429: {"type":"error","error":{"type":"rate_limit_error","message":"Number of request tokens has exceeded your per-minute rate limit"}}',
    'rateLimited',
    false,
    'Dead is limiting requests right now. Wait a minute, then retry.',
    'Dead 目前正在限制请求频率。请稍等一分钟后重试。',
  ],
  [
    'server error (500): {"error":{"message":"The server had an error while processing your request. Sorry about that!","type":"server_error"}}',
    'serverError',
    false,
    'Dead had an error on its own side. Retry in a moment; if it keeps failing, the service may be down.',
    'Dead 自身出现了错误。请稍后重试；如果一直失败，该服务可能暂时不可用。',
  ],
  [
    'provider circuit open: "Loopback" failed 3 times in a row; it will be tried again in 16 s',
    'circuitOpen',
    true,
    'Loopback failed 3 times in a row, so Kestrune pauses it for 16 s. Check the provider settings, or retry after the pause.',
    'Loopback 已连续失败 3 次，Kestrune 将暂停使用它 16 秒。请检查服务商设置，或在暂停结束后重试。',
  ],
  [
    'model circuit open: 0199a0c2-5b1e-7c3d-9e2f-1a2b3c4d5e6f',
    'circuitOpen',
    true,
    'Dead failed several times in a row, so Kestrune pauses it for a while. Check the provider settings, or retry in a minute.',
    'Dead 已连续失败多次，Kestrune 将暂停使用它一段时间。请检查服务商设置，或一分钟后重试。',
  ],
  [
    'provider error: timeout after 30000ms',
    'timedOut',
    true,
    'Dead did not answer in time. Retry, or check its address in the provider settings.',
    'Dead 没有及时响应。请重试，或在服务商设置中检查它的地址。',
  ],
];

describe('provider failures', () => {
  afterEach(() => setLanguage('en-US'));

  for (const [text, kind, settings, en, zh] of CASES) {
    it(`${kind} in both languages`, () => {
      setLanguage('en-US');
      const failure = providerFailure(text, 'Dead');
      expect(failure).toMatchObject({ kind, settings, sentence: en, detail: text });
      setLanguage('zh-CN');
      expect(providerFailure(text, 'Dead')?.sentence).toBe(zh);
    });
  }

  it("a model test's kind line with its summary: the summary is the detail", () => {
    setLanguage('en-US');
    const failure = providerFailure(['network error: Failed to connect to 127.0.0.1 port 9', 'provider request failed (network)'], null);
    expect(failure?.kind).toBe('unreachable');
    expect(failure?.sentence).toBe('The provider could not be reached. Check its address in the provider settings and that its server is running.');
    expect(failure?.detail).toBe('network error: Failed to connect to 127.0.0.1 port 9');
  });

  it('other failures are not taken for a provider failure', () => {
    expect(providerFailure('session is busy: a turn is already running')).toBeNull();
    expect(providerFailure(['', null, undefined])).toBeNull();
  });
});
