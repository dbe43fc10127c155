// The name a phone gets before its user chooses one: the browser and the system it runs on, read from the user
// agent, so that two browsers on one PC's user list are told apart ("Chrome · Android", "Safari · iOS").
const BROWSERS: [RegExp, string][] = [
  [/MicroMessenger/, '微信'],
  [/\bEdg(A|iOS)?\//, 'Edge'],
  [/SamsungBrowser/, 'Samsung Internet'],
  [/HuaweiBrowser/, '华为浏览器'],
  [/MiuiBrowser|XiaoMi/, '小米浏览器'],
  [/UCBrowser/, 'UC 浏览器'],
  [/MQQBrowser|QQBrowser/, 'QQ 浏览器'],
  [/Firefox|FxiOS/, 'Firefox'],
  [/OPR\/|Opera/, 'Opera'],
  [/CriOS|Chrome|Chromium/, 'Chrome'],
  [/Safari/, 'Safari'],
];
const SYSTEMS: [RegExp, string][] = [
  [/HarmonyOS|OpenHarmony/, 'HarmonyOS'],
  [/Android/, 'Android'],
  [/iPhone|iPad|iPod/, 'iOS'],
  [/Windows/, 'Windows'],
  [/CrOS/, 'ChromeOS'],
  [/Macintosh|Mac OS X/, 'macOS'],
  [/Linux/, 'Linux'],
];

export function browserLabel(ua: string): string {
  const browser = (BROWSERS.find(([re]) => re.test(ua)) || [null, '浏览器'])[1];
  const system = (SYSTEMS.find(([re]) => re.test(ua)) || [null, ''])[1];
  return system ? `${browser} · ${system}` : browser;
}
