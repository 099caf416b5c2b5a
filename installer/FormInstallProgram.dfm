object FormInstallProgram: TFormInstallProgram
  Left = 0
  Top = 0
  Caption = 'FormInstallProgram'
  ClientHeight = 341
  ClientWidth = 644
  Color = clBtnFace
  Constraints.MinHeight = 380
  Constraints.MinWidth = 660
  Font.Charset = DEFAULT_CHARSET
  Font.Color = clWindowText
  Font.Height = -11
  Font.Name = 'Tahoma'
  Font.Style = []
  OldCreateOrder = False
  Position = poScreenCenter
  OnShow = FormShow
  PixelsPerInch = 96
  TextHeight = 13
  object PanelTop: TPanel
    Left = 0
    Top = 0
    Width = 644
    Height = 57
    Align = alTop
    BevelInner = bvLowered
    TabOrder = 0
    object Label1: TLabel
      Left = 16
      Top = 12
      Width = 102
      Height = 13
      Cursor = crHandPoint
      Hint = 'Открыть каталог'
      Caption = 'Каталог установки:'
      ParentShowHint = False
      ShowHint = True
      OnClick = Label1Click
      OnMouseMove = Label1MouseMove
      OnMouseLeave = Label1MouseLeave
    end
    object SBOpenPathDest: TSpeedButton
      Left = 452
      Top = 9
      Width = 32
      Height = 21
      Anchors = [akTop, akRight]
      Glyph.Data = {
        F6000000424DF600000000000000760000002800000010000000100000000100
        0400000000008000000000000000000000000000000000000000000000000000
        8000008000000080800080000000800080008080000080808000C0C0C0000000
        FF0000FF000000FFFF00FF000000FF00FF00FFFF0000FFFFFF00555555555555
        55555555BBBBB55555555500BBBBB50050055505BBBBB555555555055BB55555
        555555055555555555555505BBBBB55555555500BBBBB50050055505BBBBB555
        555555055BB5555555555505555555555555BBBBB55555555555BBBBB5005005
        5555BBBBB555555555555BB55555555555555555555555555555
      }
      OnClick = SBOpenPathDestClick
    end
    object LabelSite: TLabel
      Left = 16
      Top = 38
      Width = 87
      Height = 13
      Cursor = crHandPoint
      Hint = 'Перейти на сайт разработчика'
      Caption = 'www.vksoft.example'
      Font.Charset = DEFAULT_CHARSET
      Font.Color = clWindowText
      Font.Height = -11
      Font.Name = 'Tahoma'
      Font.Style = [fsBold]
      ParentFont = False
      ParentShowHint = False
      ShowHint = True
      OnClick = LabelSiteClick
      OnMouseMove = Label1MouseMove
      OnMouseLeave = Label1MouseLeave
    end
    object EditPathDest: TEdit
      Left = 124
      Top = 9
      Width = 320
      Height = 21
      TabOrder = 0
      Text = 'EditPathDest'
      OnChange = EditPathDestChange
    end
    object updates: TButton
      Left = 491
      Top = 9
      Width = 70
      Height = 21
      Hint = 'Скачать файлы с сайта'
      Caption = 'Установить'
      ParentShowHint = False
      ShowHint = True
      TabOrder = 1
      OnClick = updatesClick
    end
    object tandiv: TButton
      Left = 565
      Top = 9
      Width = 70
      Height = 21
      Caption = 'Отмена'
      TabOrder = 2
      OnClick = tandivClick
    end
    object CheckBoxRun: TCheckBox
      Left = 417
      Top = 36
      Width = 217
      Height = 14
      Caption = 'Запустить программу после установки'
      Font.Charset = DEFAULT_CHARSET
      Font.Color = clBlack
      Font.Height = -11
      Font.Name = 'MS Sans Serif'
      Font.Style = []
      ParentFont = False
      ParentShowHint = False
      ShowHint = False
      TabOrder = 3
    end
  end
  object MemoInform: TMemo
    Left = 0
    Top = 57
    Width = 644
    Height = 265
    Align = alClient
    Font.Charset = RUSSIAN_CHARSET
    Font.Color = clWindowText
    Font.Height = -12
    Font.Name = 'Courier New'
    Font.Style = []
    Lines.Strings = (
      'Выберите каталог установки и нажмите кнопку "Установить".'
      'Данный установщик только скачивает необходимые файлы в указанную папку.'
      'Перед запуском программы можно проверить все скачанные файлы на вирусы.'
      ''
      'Программа Velkor распространяется бесплатно.'
      'После установки запустите Velkor.exe из каталога установки.'
      'Обновление и поддержка программы находятся на сайте www.vksoft.example'
      'Все вопросы и пожелания отправляйте по почте velkor@vksoft.example'
      ''
      'P.S. Если Вы считаете, что эта программа чего-то стоит,'
      '     или хотите поддержать ее дальнейшее развитие,'
      '     то Вы можете перечислить любую сумму автору программы минуя посредников.'
      '     Номера интернет-кошельков можно найти на сайте www.vksoft.example.'
      ''
      'С уважением, VKSoft.')
    ParentFont = False
    ScrollBars = ssBoth
    TabOrder = 1
  end
  object StatusBar1: TStatusBar
    Left = 0
    Top = 322
    Width = 644
    Height = 19
    Panels = <
      item
        Width = 500
      end>
  end
end
