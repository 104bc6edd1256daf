# Reads the scripts that the launcher wrote with PowerShell's own parser, for
# the powershell.exe stand-in (main.cpp), which asks before it runs or answers
# a script itself. One pwsh reads every script of a test process: the test
# kit starts it (testing/standins_posix.cpp) with -Serve, the path of a Unix
# socket, and -Parent, the test process, whose end ends it; each stand-in
# sends its request there, so a script costs a parse, not a start of pwsh.
#
# A request is the form, a line break and the script: -File and a script
# file's path, or -Encoded and a script in the form of -EncodedCommand. The
# client then ends its writing; the answer is an exit code, a line break and a
# text. 87 and the reasons, one a line, when the script does not parse or uses
# what Windows PowerShell 5.1, the powershell.exe that Windows ships, lacks:
# the one list of that is here. Otherwise 0 and every command of the script as
# JSON: each command an object with its name and its elements after the name,
# a parameter as "-Name" and an argument as the value PowerShell reads (the
# text of anything not constant), and the patterns of its -like comparisons.
param([string]$Serve, [int]$Parent)
$ErrorActionPreference = 'Stop'

# Tokens and parameters that came after Windows PowerShell 5.1.
$newerTokens = @(
  'AndAnd', 'OrOr',                                  # pipeline chains (7.0)
  'QuestionQuestion', 'QuestionQuestionEquals',      # null coalescing (7.0)
  'QuestionDot', 'QuestionLBracket',                 # null-conditional access (7.1)
  'QuestionMark',                                    # the ternary operator (7.0)
  'Clean'                                            # the clean block (7.3)
)
$newerParameters = @(
  'Parallel', 'AsHashtable', 'SkipCertificateCheck', 'NoProxy', 'AsByteStream',
  'SkipHttpErrorCheck'
)

# The answer to one request: "CODE`nTEXT".
function Read-Script([string]$Form, [string]$Value) {
  $tokens = $null
  $errors = $null
  if ($Form -eq '-File') {
    $ast = [System.Management.Automation.Language.Parser]::ParseFile($Value, [ref]$tokens, [ref]$errors)
  } elseif ($Form -eq '-Encoded') {
    $text = [Text.Encoding]::Unicode.GetString([Convert]::FromBase64String($Value))
    $ast = [System.Management.Automation.Language.Parser]::ParseInput($text, [ref]$tokens, [ref]$errors)
  } else {
    return "87`na request of the form '$Form'"
  }

  $problems = @()
  foreach ($e in $errors) { $problems += "parse error at $($e.Extent.StartLineNumber):$($e.Extent.StartColumnNumber): $($e.Message)" }
  foreach ($t in $tokens) {
    if ($newerTokens -contains $t.Kind.ToString()) {
      $problems += "'$($t.Text)' at $($t.Extent.StartLineNumber):$($t.Extent.StartColumnNumber) is not in Windows PowerShell 5.1"
    }
    if ($t.Kind -eq 'Parameter' -and $newerParameters -contains $t.ParameterName) {
      $problems += "the parameter -$($t.ParameterName) is newer than Windows PowerShell 5.1"
    }
  }
  if ($problems.Count -gt 0) { return "87`n" + ($problems -join "`n") + "`n" }

  $commands = @()
  foreach ($c in $ast.FindAll({ $args[0] -is [System.Management.Automation.Language.CommandAst] }, $true)) {
    $elements = @()
    foreach ($e in ($c.CommandElements | Select-Object -Skip 1)) {
      if ($e -is [System.Management.Automation.Language.CommandParameterAst]) {
        $elements += '-' + $e.ParameterName
        if ($e.Argument) { $elements += $e.Argument.Extent.Text }
      } elseif ($e -is [System.Management.Automation.Language.StringConstantExpressionAst]) {
        $elements += $e.Value
      } else {
        $elements += $e.Extent.Text
      }
    }
    $commands += @{ name = $c.GetCommandName(); elements = $elements }
  }
  $likes = @()
  foreach ($b in $ast.FindAll({ $args[0] -is [System.Management.Automation.Language.BinaryExpressionAst] }, $true)) {
    if ($b.Operator -eq 'Ilike' -or $b.Operator -eq 'Clike') {
      if ($b.Right -is [System.Management.Automation.Language.StringConstantExpressionAst]) { $likes += $b.Right.Value }
      else { $likes += $b.Right.Extent.Text }
    }
  }
  return "0`n" + (ConvertTo-Json -InputObject @{ commands = $commands; likes = $likes } -Depth 5 -Compress)
}

$utf8 = [Text.UTF8Encoding]::new($false)
$listener = [Net.Sockets.Socket]::new([Net.Sockets.AddressFamily]::Unix,
  [Net.Sockets.SocketType]::Stream, [Net.Sockets.ProtocolType]::Unspecified)
$listener.Bind([Net.Sockets.UnixDomainSocketEndPoint]::new("$Serve.new"))
$listener.Listen(64)
# The socket takes its name once it listens, so a client that finds it can connect.
[IO.File]::Move("$Serve.new", $Serve)
# One request at a time, while the test process lives.
while (Test-Path -LiteralPath "/proc/$Parent") {
  if (-not $listener.Poll(500000, [Net.Sockets.SelectMode]::SelectRead)) { continue }
  $client = $listener.Accept()
  try {
    $stream = [Net.Sockets.NetworkStream]::new($client, $true)
    $request = [IO.StreamReader]::new($stream, $utf8).ReadToEnd()
    $form, $value = $request -split "`n", 2
    try { $answer = Read-Script $form $value } catch { $answer = "87`n$($_.Exception.Message)`n" }
    $bytes = $utf8.GetBytes($answer)
    $stream.Write($bytes, 0, $bytes.Length)
  } catch {
    # A client that went away takes only its own answer with it.
  } finally {
    $client.Dispose()
  }
}
