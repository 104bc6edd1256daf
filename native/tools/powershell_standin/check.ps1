# Reads a script that the launcher wrote with PowerShell's own parser, for
# the powershell.exe stand-in (main.cpp), which runs it with real PowerShell
# (pwsh) before it runs or answers the script itself. Either -File, a script
# file, or -Encoded, a script in the form of -EncodedCommand.
#
# Ends with 87 and the reasons on standard error when the script does not
# parse, or when it uses what Windows PowerShell 5.1, the powershell.exe that
# Windows ships, lacks: the one list of that is here. Otherwise prints every
# command of the script as JSON, one array: each command an object with its
# name and its elements after the name, a parameter as "-Name" and an
# argument as the value PowerShell reads (the text of anything not constant).
param([string]$File, [string]$Encoded)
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

$tokens = $null
$errors = $null
if ($File) {
  $ast = [System.Management.Automation.Language.Parser]::ParseFile($File, [ref]$tokens, [ref]$errors)
} else {
  $text = [Text.Encoding]::Unicode.GetString([Convert]::FromBase64String($Encoded))
  $ast = [System.Management.Automation.Language.Parser]::ParseInput($text, [ref]$tokens, [ref]$errors)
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
if ($problems.Count -gt 0) {
  foreach ($p in $problems) { [Console]::Error.WriteLine($p) }
  exit 87
}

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
ConvertTo-Json -InputObject @{ commands = $commands; likes = $likes } -Depth 5 -Compress
